// Programs the log tests run: spawned without a shell, output to files.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velta::testing {

// Starts `argv` (argv[0] looked up in PATH) with stdout and stderr to `output` (appended);
// returns its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output);
// Waits for `pid`; its exit status, or -1 when it did not exit normally.
int Wait(pid_t pid);
// Spawn and Wait.
int Run(const std::vector<std::string>& argv, const std::string& output);
// The whole file, "" when unreadable.
std::string ReadFile(const std::string& path);

// A PostgreSQL 15 server of its own in a temporary folder, reachable through a Unix socket
// there, with password authentication for the user "velta" (PGPASSWORD is set for this process
// and its children). As root it runs as the user postgres, which it must.
class PgServer {
 public:
  // A server certificate and its key (PEM files) for TLS on 127.0.0.1.
  struct Tls {
    std::string certificate;
    std::string key;
  };
  // Whether PostgreSQL 15 and Qt's driver for it are installed; `why` says what is missing.
  static bool Available(std::string* why);
  // A running server, or empty with `why` saying what failed. With `tls` it also listens on a
  // free TCP port of 127.0.0.1 with TLS on; without, on the socket only.
  static std::unique_ptr<PgServer> Create(std::string* why, const Tls* tls = nullptr);
  ~PgServer();

  bool Start();
  bool Stop();
  // A new, empty database on the server; its URL (through the socket).
  std::string NewDatabase(const std::string& name);
  std::string Url(const std::string& database) const;
  // The URL of `database` through TCP to "localhost" (a server made with TLS).
  std::string TcpUrl(const std::string& database) const;
  // The first value `sql` gives in `database` as `user` (whose password is kPassword), as text;
  // "" when there is none or it failed, with the server's words in `error` when it failed.
  std::string QueryText(const std::string& database, const std::string& sql,
                        const std::string& user = "velta", std::string* error = nullptr);
  static constexpr const char* kPassword = "s3cret-Pw";

 private:
  PgServer() = default;
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;
  std::string bin_, dir_, data_, socket_dir_;
  std::string tls_options_;  // server options for TLS on TCP; empty: socket only
  int port_ = 5432;
  bool root_ = false;
  bool running_ = false;
};

}  // namespace velta::testing
