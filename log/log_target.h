// Where the production log goes: a SQLite file on the bench or a PostgreSQL database shared by
// the factory, named by a URL. A URL never carries a password: libpq takes it from PGPASSWORD or
// ~/.pgpass, so it is never on a command line, in a process list or in our output.
#pragma once

#include <cstdint>
#include <string>

namespace velta {

struct LogTarget {
  enum class Kind { kSqlite, kPostgres };
  Kind kind = Kind::kSqlite;
  std::string path;      // kSqlite: the database file
  std::string user;      // kPostgres: empty lets libpq choose (PGUSER, the login name)
  std::string host;      // kPostgres: a host name, an address, or a socket folder (leading '/')
  uint16_t port = 5432;  // kPostgres
  std::string database;  // kPostgres

  // The URL in its canonical form ("sqlite:/p/production.db",
  // "postgresql://user@host:5432/db"); safe to print and to key the spool with.
  std::string Url() const;
};

// Parses "sqlite:PATH" or "postgresql://[user@]host[:port]/database". Host, user and database
// may be percent-encoded (a socket folder is written "%2Frun%2Fpostgresql"); an IPv6 address
// goes in brackets. Anything else is refused: a password, query parameters, an empty part, a
// port outside 1-65535. Throws std::invalid_argument with a message that never repeats the URL
// (it may hold a password).
LogTarget ParseLogTarget(const std::string& url);

// The folder of the log and its spool: $XDG_DATA_HOME/velta, or ~/.local/share/velta when
// XDG_DATA_HOME is unset, empty or relative.
std::string LogDataDir();

// sqlite:<LogDataDir()>/production.db
LogTarget DefaultLogTarget();

}  // namespace velta
