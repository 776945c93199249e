/*
 * Turns the words after `velta-cli log` into a LogRequest and carries it out against a production
 * log. AddLogCommands registers the subcommands, whose callbacks check the values and store them
 * in the one request they share, times already in UTC; bad input leaves as a CLI::ParseError.
 * RunLogRequest then resolves the log through RequestedLogTarget, opens it read-only or for
 * writing depending on the command, and runs one branch. Parsing has to come first, because
 * RunLogRequest does not repeat the checks on dates, UID or role.
 */
#include "log_command.h"

#include <CLI/CLI.hpp>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <optional>
#include <stdexcept>

#include "line_figures.h"
#include "line_report.h"
#include "line_report_html.h"
#include "line_report_json.h"
#include "log_report.h"
#include "log_target.h"
#include "production_log.h"
#include "run_sql.h"

namespace velta {
namespace {

constexpr const char* kUsage =
    "Usage: velta-cli log export [--format csv|json] [--since DATE] [--log URL]\n"
    "       velta-cli log summary [--since DATE] [--log URL]\n"
    "       velta-cli log find UID|SUFFIX [--log URL]\n"
    "       velta-cli log flush [--log URL]\n"
    "       velta-cli log migrate [--log URL]\n"
    "       velta-cli log grant-reader ROLE --log postgresql://...\n"
    "       velta-cli log prune --before DATE [--export FILE [--format csv|json]] [--log URL]\n"
    "       velta-cli log report [--html FILE] [--json] [--since DATE] [--until DATE]\n"
    "                            [--bench NAME] [--image SHA256-PREFIX] [--log URL]\n"
    "       velta-cli log serve --listen [ADDR:]PORT [--log URL]\n"
    "DATE: YYYY-MM-DD (UTC) or an ISO 8601 date-time with a zone.\n"
    "URL: sqlite:PATH or postgresql://user@host:port/database (the password comes from\n"
    "PGPASSWORD or ~/.pgpass). Default: the SQLite log in $XDG_DATA_HOME/velta/.\n";

// CLI::ValidationError is a CLI::ParseError, so a refusal inside an option's callback ends the
// parse and reaches the same handler as the parser's own errors, which makes it exit status 2.
[[noreturn]] void Refuse(const std::string& message) {
  throw CLI::ValidationError(message);
}

// "YYYY-MM-DD" means its start in UTC; a date-time needs its zone.
std::string SinceText(const std::string& text, const char* option = "--since") {
  // Ten characters is the length of YYYY-MM-DD. A real calendar day gets midnight appended, with
  // milliseconds and Z, so that it compares as text with the times in the log; ten characters that
  // are no such day go on to NormaliseUtc like other input.
  if (text.size() == 10) {
    const QDate day = QDate::fromString(QString::fromStdString(text), Qt::ISODate);
    if (day.isValid()) return text + "T00:00:00.000Z";
  }
  const auto t = NormaliseUtc(text);
  if (!t)
    Refuse(std::string("bad ") + option + " '" + text +
           "' (YYYY-MM-DD or a date-time with its zone)");
  return *t;
}

// The report's window: the 24 hours before --until (now by default) unless --since says.
void ReportWindowOf(const LogRequest& a, ReportWindow& w) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  w.until = a.until.empty() ? UtcNow() : a.until;
  w.since = a.since;
  if (w.since.empty()) {
    const QDateTime until =
        QDateTime::fromString(QString::fromStdString(w.until), Qt::ISODateWithMs);
    // 24 * 3600 is 86400 seconds, one day: an `until` of 06:00 UTC gives a `since` of 06:00 UTC
    // the day before. Should `until` not parse, the day is counted back from the present instead.
    w.since = (until.isValid() ? until : now)
                  .toUTC()
                  .addSecs(-24 * 3600)
                  .toString("yyyy-MM-ddTHH:mm:ss.zzzZ")
                  .toStdString();
  }
  w.bench = a.bench;
  w.image_prefix = a.image_prefix;
}

// Writes `text` to `path` under a temporary name first: a failed write leaves no half page.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error) {
  QSaveFile file(QString::fromStdString(path));
  // The three steps run in order and stop at the first failure; it is commit() that puts the new
  // content in place under `path`. When that is not reached, QSaveFile drops its temporary file on
  // destruction and a file already at `path` stays as it was.
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    *error = file.errorString().toStdString();
    return false;
  }
  return true;
}

void AddLogUrl(CLI::App& command, LogRequest& request) {
  command
      .add_option_function<std::string>(
          "--log",
          [&request](const std::string& url) {
            try {
              // Parsed here just to reject a bad URL while the option can still be named in the
              // message; the result is dropped, and RequestedLogTarget parses the stored text
              // again. The exception becomes a parse error because RunLogCommand handles only
              // those around the parse.
              ParseLogTarget(url);
            } catch (const std::invalid_argument& e) {
              Refuse(std::string("--log: ") + e.what());
            }
            request.log_url = url;
          },
          "the log to read: sqlite:PATH or postgresql://user@host:port/database")
      ->type_name("URL");
}

void AddSince(CLI::App& command, LogRequest& request) {
  command
      .add_option_function<std::string>(
          "--since", [&request](const std::string& text) { request.since = SinceText(text); },
          "only runs from DATE on")
      ->type_name("DATE");
}

}  // namespace

// The answer steers two things in RunLogRequest: a SQLite log must exist beforehand, and the log
// is opened read-only. `prune` needs the first but deletes rows, so it is left out here and added
// to the existence check alone.
bool IsReadingLogCommand(const std::string& command) {
  return command == "export" || command == "summary" || command == "find" || command == "report" ||
         command == "serve";
}

CLI::App* AddLogCommands(CLI::App& app, LogRequest& request) {
  CLI::App* log = app.add_subcommand("log", "read the production log, deliver its spool");
  log->footer(kUsage);
  log->callback([log, &request] {
    // get_subcommands() gives the commands met in this parse, so an empty list means a bare `log`;
    // the refusal then names the choices.
    const std::vector<CLI::App*> chosen = log->get_subcommands();
    if (chosen.empty())
      Refuse(
          "which log command? (export, summary, find, flush, report, serve, migrate, "
          "grant-reader, prune)");
    request.command = chosen.front()->get_name();
  });
  auto command = [&](const char* name, const char* help) {
    CLI::App* c = log->add_subcommand(name, help);
    AddLogUrl(*c, request);
    return c;
  };
  CLI::App* exporter = command("export", "every run as CSV or JSON");
  exporter->add_option("--format", request.format, "csv (default) or json")
      ->check(CLI::IsMember({"csv", "json"}))
      ->type_name("FORMAT");
  AddSince(*exporter, request);
  AddSince(*command("summary", "runs, yield and times per image and chip"), request);
  CLI::App* find = command("find", "every run of one chip");
  find->add_option("UID", request.uid,
                   "the chip's unique ID (24 hex digits) or its last 8 or more digits");
  // UID is not marked required, so leaving it out arrives here as an empty string and gets a
  // message of its own, ahead of the rule about digits.
  find->callback([&request] {
    if (request.uid.empty()) Refuse("log find needs a UID (24 hex digits, or the last 8 or more)");
    if (!IsUidQuery(request.uid)) Refuse(UidQueryRule() + ", not '" + request.uid + "'");
  });
  command("flush", "deliver the runs waiting in the spool");
  command("migrate", "create the log's tables or bring them up to this program's schema");
  CLI::App* grant = command("grant-reader", "let a PostgreSQL role read the dashboard views only");
  grant->add_option("ROLE", request.role, "the role (it must exist)");
  grant->callback([&request] {
    if (request.role.empty()) Refuse("log grant-reader needs a ROLE");
    if (!IsRoleName(request.role))
      Refuse("ROLE: a letter or '_', then letters, digits or '_' (63 at most)");
  });
  CLI::App* prune = command("prune", "remove the runs before a date, keeping first passes");
  prune
      ->add_option_function<std::string>(
          "--before",
          [&request](const std::string& text) { request.before = SinceText(text, "--before"); },
          "remove the runs started before DATE (never the newest day)")
      ->type_name("DATE")
      ->required();
  prune->add_option("--export", request.export_path, "first write the runs removed to FILE")
      ->type_name("FILE");
  prune->add_option("--format", request.format, "of the export: csv (default) or json")
      ->check(CLI::IsMember({"csv", "json"}))
      ->type_name("FORMAT");
  CLI::App* report = command("report", "boards, yield, failures and cycle times, as HTML or JSON");
  report->add_option("--html", request.html_path, "write the report as one HTML page to FILE")
      ->type_name("FILE");
  report->add_flag("--json", request.json, "print the report's figures as JSON");
  AddSince(*report, request);
  report
      ->add_option_function<std::string>(
          "--until",
          [&request](const std::string& text) { request.until = SinceText(text, "--until"); },
          "only runs started before DATE (default: now)")
      ->type_name("DATE");
  // A bench is named by its host unless it was given a name: --host is the older spelling.
  report->add_option("--bench,--host", request.bench, "only the runs of this bench")
      ->type_name("NAME");
  report
      ->add_option_function<std::string>(
          "--image",
          [&request](const std::string& text) {
            // Lower case comes first, since the digit check and the stored prefix use only 0-9 and
            // a-f: `3FA9` is kept as `3fa9`. A whole SHA-256 is 64 digits, so a longer text could
            // match no image. An empty value is refused because, once stored, it would look like
            // no --image at all.
            std::string lower = QString::fromStdString(text).toLower().toStdString();
            if (lower.empty() || lower.size() > 64 ||
                lower.find_first_not_of("0123456789abcdef") != std::string::npos)
              Refuse("--image takes the start of an image's SHA-256 (1 to 64 hex digits)");
            request.image_prefix = lower;
          },
          "only the runs of the image whose SHA-256 starts so")
      ->type_name("SHA256");
  report->callback([&request] {
    if (request.html_path.empty() && !request.json)
      Refuse("log report needs --html FILE, --json or both");
    // Both texts are in the log's UTC form, so comparing them as strings compares the times. Equal
    // times are refused too: the window stops just before `until` and would hold nothing.
    if (!request.since.empty() && !request.until.empty() && request.since >= request.until)
      Refuse("--since must come before --until");
  });
  CLI::App* serve = command("serve", "a live page of the line's last hour over HTTP, read-only");
  serve->add_option("--listen", request.listen, "serve on [ADDR:]PORT (127.0.0.1 by default)")
      ->required()
      ->type_name("ADDR:PORT");
  return log;
}

int RunLogCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("", "velta-cli");
  LogRequest request;
  CLI::App* log = AddLogCommands(app, request);
  // CLI11 takes a vector of arguments back to front and reads from its end. `find 89abcdef`
  // therefore becomes {"89abcdef", "find"}, and `log`, pushed last, is the first word parsed.
  std::vector<std::string> words(args.rbegin(), args.rend());
  words.push_back("log");
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stand ahead of the general one,
    // or asking for help would end as a usage error with status 2.
    out << log->help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "velta-cli log: " << e.what() << "\n" << kUsage;
    return 2;
  }
  return RunLogRequest(request, out, err);
}

int RequestedLogTarget(const LogRequest& a, bool must_exist, const std::string& me,
                       std::ostream& err, LogTarget& target) {
  try {
    target = a.log_url ? ParseLogTarget(*a.log_url) : DefaultLogTarget();
  } catch (const std::invalid_argument& e) {
    err << me << e.what() << "\n";
    return 2;
  }
  if (must_exist && target.kind == LogTarget::Kind::kSqlite &&
      !QFile::exists(QString::fromStdString(target.path))) {
    err << me << "no production log at " << target.path << "\n";
    return 1;
  }
  return 0;
}

int RunLogRequest(const LogRequest& a, std::ostream& out, std::ostream& err) {
  const std::string me = "velta-cli log: ";
  if (a.command == "serve") {  // it needs an event loop: velta-cli runs it (line_server.h)
    err << me << "serve runs only in velta-cli\n";
    return 2;
  }
  LogTarget target;
  // Reading and pruning open no file that is not there; flush and migrate make the log they
  // write to.
  if (const int status = RequestedLogTarget(
          a, IsReadingLogCommand(a.command) || a.command == "prune", me, err, target))
    return status;

  ProductionLog::Options options;
  // The callback holds references to `err` and `me`, so both must outlive `log`; `me` is declared
  // ahead of it and therefore destroyed after it.
  options.notice = [&err, &me](const std::string& message) { err << me << message << "\n"; };
  // Reading neither creates nor migrates: a role that may only SELECT reads the log.
  options.read_only = IsReadingLogCommand(a.command);
  ProductionLog log(target, options);
  try {
    int status = 0;
    if (a.command == "export") {
      const auto runs = log.Runs(a.since);
      out << (a.format == "json" ? RunsToJson(runs) : RunsToCsv(runs));
    } else if (a.command == "summary") {
      // The runs are read without `a.since`: Summarise needs the older ones to know whether a
      // board's first run came before the window, and leaves them out of the counts itself.
      out << SummaryText(Summarise(log.Runs(), a.since));
    } else if (a.command == "find") {
      const std::string uid = QString::fromStdString(a.uid).toLower().toStdString();
      const auto runs = log.RunsOfUid(uid);
      out << HistoryText(uid, runs);
      // Finding nothing shows in the status as well, so a script can test for it without reading
      // the text.
      if (runs.empty()) status = 1;
    } else if (a.command == "report") {
      ReportWindow window;
      ReportWindowOf(a, window);
      const LineReport report = BuildLineReport(log, window);
      // --json and --html may be given together; both are rendered from the one report, so they
      // describe the same reading of the log.
      if (a.json) out << LineReportJson(report);
      if (!a.html_path.empty()) {
        const std::string chartjs_path = a.chartjs_path.empty() ? kChartJsPath : a.chartjs_path;
        std::string chartjs;
        QFile library(QString::fromStdString(chartjs_path));
        // A library that cannot be opened leaves `chartjs` empty. The page is written all the
        // same, and the command then ends with status 1 and a message.
        if (library.open(QIODevice::ReadOnly)) chartjs = library.readAll().toStdString();
        std::string error;
        if (!WriteFileWhole(a.html_path, LineReportHtml(report, chartjs, chartjs_path), &error)) {
          err << me << "cannot write " << a.html_path << ": " << error << "\n";
          return 1;
        }
        if (chartjs.empty()) {
          err << me << "Chart.js is missing (" << chartjs_path
              << "; Debian package libjs-chart.js): " << a.html_path
              << " has the tables but no charts\n";
          status = 1;
        }
      }
    } else if (a.command == "migrate") {
      int version = 0;
      try {
        // `migrate` is not a reading command, so the log was opened for writing. A failure is
        // thrown again with the log's URL in front, and the outer LogError handler prints it and
        // returns 1.
        version = log.SchemaVersion();
      } catch (const LogError& e) {
        throw LogError("cannot create or migrate " + log.target().Url() + ": " + e.what());
      }
      out << log.target().Url() << ": schema version " << version << "\n";
    } else if (a.command == "prune") {
      // The export is on disk, whole, before the transaction that deletes its rows commits.
      const ProductionLog::PruneResult r =
          log.Prune(a.before, [&a](const std::vector<RunRecord>& rows, std::string* error) {
            // Without --export there is nothing to write first, so the callback reports success
            // straight away.
            if (a.export_path.empty()) return true;
            const std::string text = a.format == "json" ? RunsToJson(rows) : RunsToCsv(rows);
            if (WriteFileWhole(a.export_path, text, error)) return true;
            *error = "cannot write " + a.export_path + ": " + *error;
            return false;
          });
      out << "removed " << Counted(static_cast<int64_t>(r.removed), "run") << " started before "
          << a.before << " from " << log.target().Url();
      if (r.kept_first)
        out << "; kept " << Counted(static_cast<int64_t>(r.kept_first), "earlier run")
            << " that first-pass figures of later boards need";
      if (!a.export_path.empty()) out << "; written to " << a.export_path;
      out << "\n";
    } else if (a.command == "grant-reader") {
      log.GrantReader(a.role);
      out << a.role << " may read";
      for (const std::string& view : DashboardViews()) out << " " << view;
      out << " of " << log.target().Url() << "\n";
    } else {
      const ProductionLog::FlushResult r = log.Flush();
      out << "delivered " << r.delivered << " spooled run" << (r.delivered == 1 ? "" : "s")
          << " to " << log.target().Url();
      if (r.left) out << "; " << r.left << " left in " << log.spool_path();
      out << "\n";
      // Returns past the spool reminder below: the line just printed already says what is left,
      // and advising `log flush` right after a flush would be no help.
      return r.left ? 1 : 0;
    }
    // The reminder goes to `err`, so that CSV or JSON piped from `out` holds nothing else, and it
    // does not change the status.
    if (const size_t waiting = log.SpooledCount())
      err << me << waiting << " run" << (waiting == 1 ? " waits" : "s wait")
          << " in the spool for this log; 'velta-cli log flush' delivers them\n";
    return status;
  } catch (const std::invalid_argument& e) {
    err << me << e.what() << "\n";
    return 2;
  } catch (const LogError& e) {
    err << me << e.what() << "\n";
    return 1;
  }
}

}  // namespace velta
