// The columns of a run record, written down once. The table programming_runs (created and
// later extended from this list), the spool, INSERT and SELECT, export and the reports all
// follow it, in its order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "production_log.h"

namespace velta {

// One field's value as it is written out: absent (an optional field left empty), text, a
// real, an integer or a truth value.
using RunValue = std::variant<std::monostate, std::string, double, int64_t, bool>;

struct RunColumn {
  // Where the value lives in a RunRecord; its type says how the value is bound, read back and
  // written out.
  using Field = std::variant<std::string RunRecord::*, std::optional<std::string> RunRecord::*,
                             double RunRecord::*, int64_t RunRecord::*,
                             std::optional<int64_t> RunRecord::*, bool RunRecord::*>;

  const char* name;
  Field field;
  int since;                            // the schema version that added the column
  bool utc_time;                        // a date-time, stored in UTC ("2026-12-16T03:22:49.123Z")
  const char* sqlite;                   // type and constraints in SQLite's programming_runs
  const char* postgres;                 // type and constraints in PostgreSQL's programming_runs
  const char* spool;                    // type in the spool, which keeps whatever it is given
  const char* postgres_text = nullptr;  // how PostgreSQL gives it back as SQLite stores it
                                        // (nullptr: as it is; date-times: UTC text)

  RunValue Get(const RunRecord& run) const;
};

// Every column, in the table's order; a column added later goes at the end with its `since`.
const std::vector<RunColumn>& RunColumns();

}  // namespace velta
