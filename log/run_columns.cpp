/*
 * Ties each field of a run record to its column name, its schema version and its SQL definitions
 * for SQLite, PostgreSQL and the spool. The list is built on the first call and shared after that.
 * Its order is a contract: BindRun fills placeholders and ReadRun takes result values by position
 * in it, while the migrations pick entries by their version and paste the definitions into CREATE
 * and ALTER statements.
 */
#include "run_columns.h"

#include <type_traits>

#include "run_result.h"

namespace velta {

// Follows the stored member pointer into `run` and returns a copy, so the result does not depend
// on the record's lifetime.
RunValue RunColumn::Get(const RunRecord& run) const {
  // The return type is spelt out because std::visit needs the same type from the lambda for every
  // kind of field.
  return std::visit(
      [&](auto member) -> RunValue {
        const auto& value = run.*member;
        using T = std::decay_t<decltype(value)>;
        // The branch must be `if constexpr`: `*value` would not compile for a plain string, number
        // or bool.
        if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                      std::is_same_v<T, std::optional<int64_t>>) {
          // An empty optional becomes monostate, which keeps a missing serial apart from 0 and a
          // missing uid apart from "".
          if (!value) return std::monostate{};
          return *value;
        } else {
          // Each remaining field type is itself an alternative of RunValue, so a false stays a
          // bool and does not become the integer 0.
          return value;
        }
      },
      field);
}

// A NOT NULL column added after version 1 needs a DEFAULT, since ALTER TABLE adds it to tables
// that already hold rows.
const std::vector<RunColumn>& RunColumns() {
  // The result column takes every result word and no other.
  static const std::string sqlite_result =
      "TEXT NOT NULL CHECK (result IN " + RunResultsSql() + ")";
  // Static, like the SQLite text: the entries keep only c_str() pointers, so both strings must
  // live as long as the list and stay unchanged.
  static const std::string postgres_result =
      "text NOT NULL CHECK (result IN " + RunResultsSql() + ")";
  // clang-format off
  static const std::vector<RunColumn> columns = {
      {"id", &RunRecord::id, 1, false,
       "TEXT PRIMARY KEY NOT NULL", "uuid PRIMARY KEY", "TEXT NOT NULL", "id::text"},
      {"started_at", &RunRecord::started_at, 1, true,
       "TEXT NOT NULL", "timestamptz NOT NULL", "TEXT NOT NULL"},
      {"finished_at", &RunRecord::finished_at, 1, true,
       "TEXT NOT NULL", "timestamptz NOT NULL", "TEXT NOT NULL"},
      {"host", &RunRecord::host, 1, false, "TEXT NOT NULL", "text NOT NULL", "TEXT NOT NULL"},
      {"port", &RunRecord::port, 1, false, "TEXT NOT NULL", "text NOT NULL", "TEXT NOT NULL"},
      {"chip_id", &RunRecord::chip_id, 1, false,
       "TEXT NOT NULL", "text NOT NULL", "TEXT NOT NULL"},
      {"chip_name", &RunRecord::chip_name, 1, false,
       "TEXT NOT NULL", "text NOT NULL", "TEXT NOT NULL"},
      {"bootloader", &RunRecord::bootloader, 1, false,
       "TEXT NOT NULL", "text NOT NULL", "TEXT NOT NULL"},
      {"uid", &RunRecord::uid, 1, false,
       "TEXT CHECK (uid IS NULL OR (length(uid) = 24 AND uid NOT GLOB '*[^0-9a-f]*'))",
       "text CHECK (uid ~ '^[0-9a-f]{24}$')", "TEXT"},
      {"image_sha256", &RunRecord::image_sha256, 1, false,
       "TEXT NOT NULL", "text NOT NULL", "TEXT NOT NULL"},
      {"image_name", &RunRecord::image_name, 1, false,
       "TEXT NOT NULL", "text NOT NULL", "TEXT NOT NULL"},
      // 'removed' and 'interrupted' since version 3, 'bench' since version 5 (each widened the
      // check).
      {"result", &RunRecord::result, 1, false,
       sqlite_result.c_str(), postgres_result.c_str(), "TEXT NOT NULL"},
      {"error", &RunRecord::error, 1, false,
       "TEXT NOT NULL DEFAULT ''", "text NOT NULL DEFAULT ''", "TEXT NOT NULL"},
      {"seconds", &RunRecord::seconds, 1, false,
       "REAL NOT NULL", "double precision NOT NULL", "REAL NOT NULL"},
      {"baud", &RunRecord::baud, 1, false, "INTEGER NOT NULL", "bigint NOT NULL", "INTEGER NOT NULL"},
      {"record_size", &RunRecord::record_size, 1, false,
       "INTEGER NOT NULL", "bigint NOT NULL", "INTEGER NOT NULL"},
      {"serial", &RunRecord::serial, 1, false, "INTEGER", "bigint", "INTEGER"},
      // Rows written before these columns existed were program runs that set no protection.
      {"kind", &RunRecord::kind, 2, false,
       "TEXT NOT NULL DEFAULT 'program' CHECK (kind IN ('program', 'verify'))",
       "text NOT NULL DEFAULT 'program' CHECK (kind IN ('program', 'verify'))",
       "TEXT NOT NULL DEFAULT 'program'"},
      {"protected", &RunRecord::read_protected, 2, false,
       "INTEGER NOT NULL DEFAULT 0 CHECK (protected IN (0, 1))",
       "boolean NOT NULL DEFAULT false", "INTEGER NOT NULL DEFAULT 0"},
      // Version 5 fills the bench of older rows with their host.
      {"bench", &RunRecord::bench, 5, false,
       "TEXT NOT NULL DEFAULT ''", "text NOT NULL DEFAULT ''", "TEXT NOT NULL DEFAULT ''"},
      {"slot", &RunRecord::slot, 5, false,
       "INTEGER CHECK (slot IS NULL OR slot >= 1)", "bigint CHECK (slot >= 1)", "INTEGER"},
  };
  // clang-format on
  return columns;
}

}  // namespace velta
