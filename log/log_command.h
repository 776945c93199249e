// `velta-cli log ...`: reads the production log and delivers its spool. The CLI hands over the
// words after "log"; the command writes its results to `out`, messages to `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velta {

// export [--format csv|json] [--since DATE] [--log URL]
// summary [--since DATE] [--log URL]
// find UID [--log URL]
// flush [--log URL]
// DATE is YYYY-MM-DD (UTC) or an ISO 8601 date-time with a zone. Without --log the default
// SQLite log is read. Returns the exit status: 0 done, 1 the log failed (or find found nothing,
// or flush left rows in the spool), 2 bad usage.
int RunLogCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text of RunLogCommand.
const char* LogCommandUsage();

}  // namespace velta
