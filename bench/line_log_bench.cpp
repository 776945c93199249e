// Fills a production log with a generated line for measuring `velta-cli log report` on large
// logs (scripts/bench --report-only runs it). Not a product program.
//
//   velta-bench-line-log --log URL --rows N [--hours H] [--until TIME] [--benches B]
//
// The rows are program runs of B benches (default 8) with 16 ports each, spread evenly over the H
// hours before TIME (default: the last 23 hours before now, so the report's default window holds
// them all): 5 % of boards are programmed twice, 6 % of runs end in error with one of a few
// causes (read-back mismatches at varying addresses among them), 1 % are verify runs, 2 % have
// no unique ID, two chips and three images. The same N gives the same rows.
#include <CLI/CLI.hpp>
#include <QDateTime>
#include <QSqlQuery>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "log_connection.h"
#include "log_target.h"
#include "production_log.h"
#include "run_sql.h"

namespace {

using velta::RunRecord;

std::string Hex(uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && value; --i, value >>= 4)
    out[static_cast<size_t>(i)] = kDigits[value & 15];
  return out;
}

std::string RunId(uint64_t n) {
  const std::string h = Hex(n, 12);
  return "00000000-0000-4000-8000-" + h;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Fills a production log with a generated line (a benchmark helper)");
  std::string url;
  int64_t rows = 0;
  double hours = 23;
  std::string until;
  int benches = 8;
  app.add_option("--log", url, "sqlite:PATH or postgresql://...")->required();
  app.add_option("--rows", rows, "rows to write")->required()->check(CLI::PositiveNumber);
  app.add_option("--hours", hours, "hours the rows spread over")->check(CLI::PositiveNumber);
  app.add_option("--until", until, "the end of the rows' span (UTC, default now)");
  app.add_option("--benches", benches, "benches of 16 slots each")->check(CLI::Range(1, 1000));
  CLI11_PARSE(app, argc, argv);

  try {
    const velta::LogTarget target = velta::ParseLogTarget(url);
    {
      // Creates the file or the tables and brings the schema to this program's version.
      velta::ProductionLog log(target);
      log.SchemaVersion();
    }
    std::unique_ptr<velta::LogConnection> db = target.kind == velta::LogTarget::Kind::kSqlite
                                                   ? velta::OpenSqlite(target.path)
                                                   : velta::OpenPostgres(target, 10);
    if (!db->postgres()) {
      db->Exec("PRAGMA journal_mode = WAL");
      db->Exec("PRAGMA synchronous = OFF");
    }

    QDateTime end = until.empty()
                        ? QDateTime::currentDateTimeUtc()
                        : QDateTime::fromString(QString::fromStdString(until), Qt::ISODateWithMs);
    if (!end.isValid()) throw std::invalid_argument("bad --until");
    const int64_t span_ms = static_cast<int64_t>(hours * 3600 * 1000);
    const QDateTime start = end.toUTC().addMSecs(-span_ms);

    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> cycle(18.0, 2.5);
    const char* causes[] = {"read-back differs at 0x0800%04X", "no progress for 10 s at Erasing",
                            "no answer to Get ID", "read-back differs at 0x0801%04X",
                            "write refused at 0x0800%04X"};
    const std::string images[] = {std::string(64, 'a'), Hex(0xbeefcafe, 64), Hex(0x1234, 64)};
    const char* image_names[] = {"line.s19", "line-rc2.hex", "old.bin"};

    constexpr int kPerStatement = 100;
    const QString one_row = "(" + velta::Placeholders() + ")";
    QStringList marks;
    for (int i = 0; i < kPerStatement; ++i) marks << one_row;
    const QString insert =
        "INSERT INTO programming_runs (" + velta::ColumnList() + ") VALUES " + marks.join(", ");
    QSqlQuery full = db->Prepare(insert);

    uint64_t board = 0;
    uint64_t previous_uid = 0;
    std::vector<RunRecord> batch;
    const auto t0 = std::chrono::steady_clock::now();
    db->Begin();
    for (int64_t n = 0; n < rows; ++n) {
      RunRecord r;
      r.id = RunId(static_cast<uint64_t>(n) + 1);
      const QDateTime at = start.addMSecs(span_ms * n / rows);
      r.started_at = at.toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString();
      const int place = static_cast<int>(n % (benches * 16));
      r.host = "bench-" + std::to_string(place / 16 + 1);
      r.bench = r.host;
      r.slot = place % 16 + 1;
      r.port = "/dev/ttyUSB" + std::to_string(place % 16);
      const bool g0 = place / 16 % 8 >= 6;
      r.chip_id = g0 ? "0466" : "0410";
      r.chip_name = g0 ? "STM32G030" : "STM32F10x MD 128k";
      r.bootloader = g0 ? "3.1" : "2.2";
      // 5 % of boards come back for a second run.
      uint64_t uid;
      if (previous_uid && unit(random) < 0.05) {
        uid = previous_uid;
      } else {
        uid = 0x5100000000ull + ++board;
      }
      previous_uid = uid;
      if (unit(random) >= 0.02) r.uid = Hex(uid * 2654435761ull, 24);
      const double pick = unit(random);
      const int image = pick < 0.85 ? 0 : pick < 0.97 ? 1 : 2;
      r.image_sha256 = images[image];
      r.image_name = image_names[image];
      const bool error = unit(random) < 0.06;
      r.result = error ? "error" : "done";
      if (error) {
        char text[96];
        const int cause = static_cast<int>(unit(random) * 5);
        std::snprintf(text, sizeof text, causes[cause],
                      static_cast<unsigned>(unit(random) * 0x1000) * 16);
        r.error = text;
      }
      r.seconds = error ? 2 + unit(random) * 10 : std::max(5.0, cycle(random));
      r.finished_at = at.addMSecs(static_cast<int64_t>(r.seconds * 1000))
                          .toString("yyyy-MM-ddTHH:mm:ss.zzzZ")
                          .toStdString();
      r.baud = 115200;
      r.record_size = 256;
      if (unit(random) < 0.01) r.kind = "verify";
      batch.push_back(std::move(r));
      if (batch.size() == kPerStatement || n + 1 == rows) {
        QSqlQuery last;
        QSqlQuery* q = &full;
        if (batch.size() != kPerStatement) {
          QStringList some;
          for (size_t i = 0; i < batch.size(); ++i) some << one_row;
          last = db->Prepare("INSERT INTO programming_runs (" + velta::ColumnList() + ") VALUES " +
                             some.join(", "));
          q = &last;
        }
        for (const RunRecord& run : batch) velta::BindRun(*q, run);
        velta::LogConnection::Run(*q);
        batch.clear();
      }
      if ((n + 1) % 100000 == 0) {
        db->Commit();
        db->Begin();
      }
    }
    db->Commit();
    if (db->postgres()) db->Exec("ANALYZE programming_runs");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld rows, %llu boards, from %s to %s, in %.1f s\n", static_cast<long long>(rows),
                static_cast<unsigned long long>(board),
                start.toString(Qt::ISODateWithMs).toStdString().c_str(),
                end.toUTC().toString(Qt::ISODateWithMs).toStdString().c_str(), s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velta-bench-line-log: %s\n", e.what());
    return 1;
  }
  return 0;
}
