// Where the production log goes: a SQLite file on the bench or a PostgreSQL database shared by
// the factory, named by a URL. A URL never carries a password: libpq takes it from PGPASSWORD or
// ~/.pgpass, so it is never on a command line, in a process list or in our output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velta {

struct LogTarget {
  enum class Kind { kSqlite, kPostgres };
  Kind kind = Kind::kSqlite;
  std::string path;      // kSqlite: the database file
  std::string user;      // kPostgres: empty lets libpq choose (PGUSER, the login name)
  std::string host;      // kPostgres: a host name, an address, or a socket folder (leading '/')
  uint16_t port = 5432;  // kPostgres
  std::string database;  // kPostgres
  // kPostgres: libpq connection parameters from the URL's query, each name once, in the order
  // of kLogUrlParameters.
  std::vector<std::pair<std::string, std::string>> parameters;

  // The URL in its canonical form ("sqlite:/p/production.db",
  // "postgresql://user@host:5432/db?sslmode=verify-full"); safe to print.
  std::string Url() const;
  // The URL without its connection parameters: which database the rows go to. The spool keys
  // its rows with it, so a changed TLS setting still finds the rows waiting for that database.
  std::string DatabaseUrl() const;
  // The parameters as Qt's PostgreSQL driver passes them on to libpq ("name='value';..."),
  // after connect_timeout and application_name defaults that the URL may override.
  std::string ConnectOptions(int default_connect_timeout_s) const;
};

// The libpq parameters a postgresql:// URL may carry as query items: TLS and the connection's
// time-out and name. Anything else (a password, a password file, a service file) is refused.
inline constexpr const char* kLogUrlParameters[] = {
    "sslmode", "sslrootcert", "sslcert", "sslkey", "connect_timeout", "application_name"};

// Parses "sqlite:PATH" or "postgresql://[user@]host[:port]/database[?name=value&...]". Host,
// user, database and parameter values may be percent-encoded (a socket folder is written
// "%2Frun%2Fpostgresql"); an IPv6 address goes in brackets. Anything else is refused: a
// password, a parameter not in kLogUrlParameters or given twice, a bad sslmode or
// connect_timeout, an empty part, a port outside 1-65535. The user part runs, as libpq reads it,
// to the first '@' before the first '/', whatever it holds. Throws std::invalid_argument with a
// message that never repeats the URL or a value (it may hold a password), and never depends on
// the text of the user part.
LogTarget ParseLogTarget(const std::string& url);

// The folder of the log and its spool: $XDG_DATA_HOME/velta, or ~/.local/share/velta when
// XDG_DATA_HOME is unset, empty or relative.
std::string LogDataDir();

// sqlite:<LogDataDir()>/production.db
LogTarget DefaultLogTarget();

}  // namespace velta
