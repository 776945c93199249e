#include "log_command.h"

#include <QDate>
#include <QFile>
#include <optional>
#include <stdexcept>

#include "log_report.h"
#include "log_target.h"
#include "production_log.h"

namespace velta {
namespace {

constexpr const char* kUsage =
    "Usage: velta-cli log export [--format csv|json] [--since DATE] [--log URL]\n"
    "       velta-cli log summary [--since DATE] [--log URL]\n"
    "       velta-cli log find UID [--log URL]\n"
    "       velta-cli log flush [--log URL]\n"
    "DATE: YYYY-MM-DD (UTC) or an ISO 8601 date-time with a zone.\n"
    "URL: sqlite:PATH or postgresql://user@host:port/database (the password comes from\n"
    "PGPASSWORD or ~/.pgpass). Default: the SQLite log in $XDG_DATA_HOME/velta/.\n";

struct Usage : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Arguments {
  std::string command;
  std::string uid;
  std::string format = "csv";
  std::string since;
  std::optional<std::string> log_url;
};

// "YYYY-MM-DD" means its start in UTC; a date-time needs its zone.
std::string SinceText(const std::string& text) {
  if (text.size() == 10) {
    const QDate day = QDate::fromString(QString::fromStdString(text), Qt::ISODate);
    if (day.isValid()) return text + "T00:00:00.000Z";
  }
  const auto t = NormaliseUtc(text);
  if (!t) throw Usage("bad --since '" + text + "' (YYYY-MM-DD or a date-time with its zone)");
  return *t;
}

Arguments Parse(const std::vector<std::string>& args) {
  if (args.empty()) throw Usage("which log command? (export, summary, find, flush)");
  Arguments a;
  a.command = args[0];
  if (a.command != "export" && a.command != "summary" && a.command != "find" &&
      a.command != "flush")
    throw Usage("unknown log command '" + a.command + "'");
  bool has_format = false;
  bool has_since = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string word = args[i];
    std::optional<std::string> value;
    if (word.compare(0, 2, "--") == 0) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) {
        value = word.substr(eq + 1);
        word = word.substr(0, eq);
      }
    }
    auto take = [&]() {
      if (value) return *value;
      if (i + 1 >= args.size()) throw Usage("option " + word + " needs a value");
      return args[++i];
    };
    if (word == "--log") {
      if (a.log_url) throw Usage("--log given twice");
      a.log_url = take();
    } else if (word == "--format" && a.command == "export") {
      a.format = take();
      if (has_format || (a.format != "csv" && a.format != "json"))
        throw Usage("--format takes csv or json, once");
      has_format = true;
    } else if (word == "--since" && (a.command == "export" || a.command == "summary")) {
      if (has_since) throw Usage("--since given twice");
      a.since = SinceText(take());
      has_since = true;
    } else if (word.compare(0, 1, "-") != 0 && a.command == "find" && a.uid.empty() && !value) {
      a.uid = word;
    } else if (word.compare(0, 1, "-") == 0) {
      throw Usage("unknown option '" + word + "' for log " + a.command);
    } else {
      throw Usage("unexpected argument '" + word + "'");
    }
  }
  if (a.command == "find") {
    if (a.uid.empty()) throw Usage("log find needs a UID (24 hex digits)");
    if (a.uid.size() != 24 ||
        a.uid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw Usage("a unique ID is 24 hex digits, not '" + a.uid + "'");
  }
  return a;
}

}  // namespace

const char* LogCommandUsage() {
  return kUsage;
}

int RunLogCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string me = "velta-cli log: ";
  if (!args.empty() && (args[0] == "--help" || args[0] == "help")) {
    out << kUsage;
    return 0;
  }
  Arguments a;
  LogTarget target;
  try {
    a = Parse(args);
    target = a.log_url ? ParseLogTarget(*a.log_url) : DefaultLogTarget();
  } catch (const std::invalid_argument& e) {
    err << me << e.what() << "\n" << kUsage;
    return 2;
  }
  // Reading a log that is not there would make an empty one.
  if (a.command != "flush" && target.kind == LogTarget::Kind::kSqlite &&
      !QFile::exists(QString::fromStdString(target.path))) {
    err << me << "no production log at " << target.path << "\n";
    return 1;
  }

  ProductionLog::Options options;
  options.notice = [&err, &me](const std::string& message) { err << me << message << "\n"; };
  ProductionLog log(target, options);
  try {
    int status = 0;
    if (a.command == "export") {
      const auto runs = log.Runs(a.since);
      out << (a.format == "json" ? RunsToJson(runs) : RunsToCsv(runs));
    } else if (a.command == "summary") {
      out << SummaryText(Summarise(log.Runs(a.since)));
    } else if (a.command == "find") {
      const std::string uid = QString::fromStdString(a.uid).toLower().toStdString();
      const auto runs = log.RunsOfUid(uid);
      out << HistoryText(uid, runs);
      if (runs.empty()) status = 1;
    } else {
      const ProductionLog::FlushResult r = log.Flush();
      out << "delivered " << r.delivered << " spooled run" << (r.delivered == 1 ? "" : "s")
          << " to " << log.target().Url();
      if (r.left) out << "; " << r.left << " left in " << log.spool_path();
      out << "\n";
      return r.left ? 1 : 0;
    }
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
