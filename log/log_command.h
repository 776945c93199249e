// `velta-cli log ...`: reads the production log and delivers its spool. The command line's
// parser takes the `log` commands from AddLogCommands; the command writes its results to `out`,
// messages to `err`.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log_target.h"

namespace CLI {
class App;
}

namespace velta {

// export [--format csv|json] [--since DATE] [--log URL]
// summary [--since DATE] [--log URL]
// find UID [--log URL]
// flush [--log URL]
// migrate [--log URL]
// grant-reader ROLE [--log URL]   (PostgreSQL only)
// prune --before DATE [--export FILE] [--format csv|json] [--log URL]
// report [--html FILE] [--json] [--since DATE] [--until DATE] [--bench NAME] [--image PREFIX]
//        [--log URL]
// serve --listen [ADDR:]PORT [--log URL] (line_server.h runs it)
// DATE is YYYY-MM-DD (UTC) or an ISO 8601 date-time with a zone. Without --log the default
// SQLite log is read.
struct LogRequest {
  std::string command;      // export, summary, find, flush, report, serve, migrate, grant-reader,
                            // prune
  std::string uid;          // find: 24 hex digits
  std::string role;         // grant-reader: a PostgreSQL role (IsRoleName)
  std::string before;       // prune: UTC, as the log stores it
  std::string export_path;  // prune: where the removed runs go; empty: nowhere
  std::string format = "csv";
  std::string since;  // UTC, as the log stores it; empty: every run
  std::optional<std::string> log_url;
  // report: runs started from `since` (default: 24 hours before `until`) to before `until`
  // (default: now), of one bench and one image when given.
  std::string until;
  std::string bench;
  std::string image_prefix;  // lower-case hex
  std::string html_path;     // the page to write; empty: none
  bool json = false;
  std::string chartjs_path;  // the Chart.js inlined in the page; empty: Debian's
  std::string listen;        // serve: "ADDR:PORT", ":PORT" or "PORT"
};

// Whether the command only reads the log: it opens it without creating or migrating anything.
bool IsReadingLogCommand(const std::string& command);

// Adds `log` and its commands to `app`, filling `request` as they parse. Bad values and a
// missing command throw CLI::ParseError naming the option. Returns the `log` command.
CLI::App* AddLogCommands(CLI::App& app, LogRequest& request);

// The log `request` names (--log, or the default SQLite log) in `target`. Returns 0, or the
// exit status after saying why on `err` (prefixed with `me`): 2 for a URL that cannot be
// parsed, 1 for a SQLite log that is not there when `must_exist`.
int RequestedLogTarget(const LogRequest& request, bool must_exist, const std::string& me,
                       std::ostream& err, LogTarget& target);

// Returns the exit status: 0 done, 1 the log failed (or find found nothing, or flush left rows
// in the spool), 2 a log URL that cannot be opened.
int RunLogRequest(const LogRequest& request, std::ostream& out, std::ostream& err);

// Parses the words after "log" with AddLogCommands, then runs them with RunLogRequest; bad usage is
// exit status 2 with the reason on `err`, `--help` the usage on `out`.
int RunLogCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velta
