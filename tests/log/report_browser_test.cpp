// The HTML report in a real browser: Debian's chromium, headless, with networking off, loads the
// page, every chart draws, and the page's figures are those of the log it came from.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <sstream>

#include "line_runs.h"
#include "log_command.h"

namespace velta {
namespace {

QString ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The DOM after the page's scripts ran, as chromium dumps it.
QString DumpDom(const QString& page, const QString& profile) {
  const QString chromium = QStandardPaths::findExecutable("chromium");
  if (chromium.isEmpty()) {
    ADD_FAILURE() << "chromium is not installed (scripts/setup installs it)";
    return {};
  }
  QProcess browser;
  browser.start(chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--user-data-dir=" + profile,
                           // No network: every name resolves to nothing and every request goes to a
                           // proxy that is not there.
                           "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
                           "--virtual-time-budget=20000", "--dump-dom",
                           QUrl::fromLocalFile(page).toString()});
  if (!browser.waitForFinished(120000)) {
    browser.kill();
    browser.waitForFinished();
    ADD_FAILURE() << "chromium did not finish";
    return {};
  }
  EXPECT_EQ(browser.exitCode(), 0) << browser.readAllStandardError().toStdString();
  return QString::fromUtf8(browser.readAllStandardOutput());
}

// The attribute `name` of the element whose id is `id`.
QString Attribute(const QString& dom, const QString& id, const QString& name) {
  const QRegularExpression tag("<[^>]*\\bid=\"" + QRegularExpression::escape(id) + "\"[^>]*>");
  const QString element = tag.match(dom).captured(0);
  const QRegularExpression attribute("\\b" + name + "=\"([^\"]*)\"");
  return attribute.match(element).captured(1);
}

TEST(LineReportPage, EveryChartDrawsTheLogsFiguresWithNoNetwork) {
  QTemporaryDir dir;
  const std::string url = "sqlite:" + dir.filePath("production.db").toStdString();
  {
    ProductionLog::Options o;
    o.spool_path = dir.filePath("spool.db").toStdString();
    ProductionLog log(ParseLogTarget(url), o);
    for (const RunRecord& r : testing::LineRuns()) log.Write(r);
  }
  const QString page = dir.filePath("report.html");
  std::ostringstream out, err;
  ASSERT_EQ(RunLogCommand({"report", "--log", url, "--since", testing::kLineSince, "--until",
                           testing::kLineUntil, "--html", page.toStdString()},
                          out, err),
            0)
      << err.str();

  // Nothing from elsewhere: no URL but in the library's licence comments (/*! ... */).
  QString html = ReadAll(page);
  ASSERT_FALSE(html.isEmpty());
  html.remove(QRegularExpression("/\\*!.*?\\*/", QRegularExpression::DotMatchesEverythingOption));
  EXPECT_FALSE(html.contains(QRegularExpression("https?://"))) << "the page names a URL";
  EXPECT_FALSE(html.contains(QRegularExpression("<(script|link|img)[^>]*(src|href)=")));

  const QString dom = DumpDom(page, dir.filePath("chromium-profile"));
  ASSERT_FALSE(dom.isEmpty());
  EXPECT_TRUE(dom.contains("data-charts-drawn=\"8\"")) << "not every chart drew";
  // What each chart shows, summed: 9 runs done or failed in the window (7 boards), 3
  // failures, 6 done boards; the bench fault, the board taken away and the run cut short are
  // in none of them.
  const struct {
    const char* id;
    const char* total;
  } charts[] = {
      {"c-hours", "9"},    {"c-yield", "100"}, {"c-benches", "9"}, {"c-ports", "9"},
      {"c-failures", "3"}, {"c-cycle", "6"},   {"c-chips", "9"},   {"c-images", "9"},
  };
  for (const auto& c : charts) {
    EXPECT_EQ(Attribute(dom, c.id, "data-drawn"), "1") << c.id;
    EXPECT_EQ(Attribute(dom, c.id, "data-total"), c.total) << c.id;
  }
  // The tables and tiles carry the same figures.
  for (const char* shown : {
           "data-key=\"boards\">Boards<b>7</b>",
           "data-key=\"done\">Runs done<b>6</b>",
           "Not counted above: 1 bench fault (no chip answered",
           "data-key=\"first-pass-yield\">First-pass yield<b>50.0 %</b>",
           "data-key=\"median\">Median cycle<b>20.4 s</b>",
           "data-key=\"p95\">95th percentile<b>30.0 s</b>",
           "<td>bench-a</td><td class=\"n\">7</td><td class=\"n\">4</td><td class=\"n\">3</td>"
           "<td class=\"n\">57.1 %</td>",
           "<td>read-back differs at 0x0800xxxx</td><td class=\"n\">2</td>",
       }) {
    EXPECT_TRUE(dom.contains(QString::fromUtf8(shown))) << shown;
  }
}

}  // namespace
}  // namespace velta
