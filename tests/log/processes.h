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

// A PostgreSQL 15 server of its own in a temporary folder, reachable only through a Unix
// socket there, with password authentication for the user "velta" (PGPASSWORD is set for this
// process and its children). As root it runs as the user postgres, which it must.
class PgServer {
 public:
  // Whether PostgreSQL 15 and Qt's driver for it are installed; `why` says what is missing.
  static bool Available(std::string* why);
  // A running server, or empty with `why` saying what failed.
  static std::unique_ptr<PgServer> Create(std::string* why);
  ~PgServer();

  bool Start();
  bool Stop();
  // A new, empty database on the server; its URL.
  std::string NewDatabase(const std::string& name);
  std::string Url(const std::string& database) const;
  static constexpr const char* kPassword = "s3cret-Pw";

 private:
  PgServer() = default;
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;
  std::string bin_, dir_, data_, socket_dir_;
  bool root_ = false;
  bool running_ = false;
};

}  // namespace velta::testing
