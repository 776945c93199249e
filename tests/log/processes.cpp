/*
 * Runs child programs with their output in files and, on top of that, a throwaway PostgreSQL
 * server for tests. Create checks the tools, lays out a temporary folder, runs initdb and then
 * Start; URLs and queries are of use only while the server runs. The socket folder and port feed
 * the server's options, the URLs and the Qt connections alike, so these must stay in step. The
 * server's tools go through AsServerUser and Run, which blocks until the command ends. Destruction
 * stops a running server, then deletes the folder.
 */
#include "processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velta::testing {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call; the cast only satisfies the C
  // signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in the order added: descriptor 1 must already be the file when 2 is made a
  // copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, and `pid` is not to be relied
  // on after a failure, so it is reset to the -1 that Wait recognises.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  // The check comes first because waitpid(-1) would wait for any child instead of reporting the
  // failed spawn.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& argv, const std::string& output) {
  return Wait(Spawn(argv, output));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// A TCP port of 127.0.0.1 that nothing listens on right now; 0 when none is found.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Zeroed, so the port is 0 and the kernel picks one at bind; getsockname then reads which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}
}  // namespace

// Writes `why` only when it returns false, and then without a null check, so callers must pass a
// real string.
bool PgServer::Available(std::string* why) {
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    if (access((std::string(kBin) + "/" + tool).c_str(), X_OK) != 0) {
      *why = std::string("PostgreSQL 15 binaries not found in ") + kBin +
             " (Debian package postgresql-15)";
      return false;
    }
  }
  if (!QSqlDatabase::isDriverAvailable("QPSQL")) {
    *why = "Qt's PostgreSQL driver is missing (Debian package libqt6sql6-psql)";
    return false;
  }
  return true;
}

std::unique_ptr<PgServer> PgServer::Create(std::string* why, const Tls* tls) {
  if (!Available(why)) return nullptr;
  std::unique_ptr<PgServer> s(new PgServer);
  s->bin_ = kBin;
  s->root_ = geteuid() == 0;
  char dir[] = "/tmp/velta-pg-XXXXXX";
  if (!mkdtemp(dir)) {
    *why = "no temporary folder";
    return nullptr;
  }
  s->dir_ = dir;
  s->data_ = s->dir_ + "/data";
  s->socket_dir_ = s->dir_ + "/run";
  const std::string pwfile = s->dir_ + "/pw";
  // The temporary stream closes at the end of the statement, so the password is on disk before
  // initdb reads it.
  std::ofstream(pwfile) << kPassword << "\n";
  // The server's user must reach its folders; nobody else needs the password file.
  chmod(dir, 0755);
  mkdir(s->data_.c_str(), 0700);
  mkdir(s->socket_dir_.c_str(), 0755);
  chmod(pwfile.c_str(), 0600);
  std::vector<std::string> owned = {s->data_, s->socket_dir_, pwfile};
  if (tls) {
    // The server takes a key only from a file of its own user that nobody else can read.
    const std::string certificate = s->dir_ + "/server.crt";
    const std::string key = s->dir_ + "/server.key";
    std::ofstream(certificate) << ReadFile(tls->certificate);
    std::ofstream(key) << ReadFile(tls->key);
    chmod(key.c_str(), 0600);
    owned.insert(owned.end(), {certificate, key});
    // Replaces the default 5432, which is enough for a socket in a folder of its own but could
    // collide on TCP.
    s->port_ = FreePort();
    if (s->port_ == 0) {
      *why = "no free TCP port on 127.0.0.1";
      return nullptr;
    }
    // Starts with a space because Start appends it to the options it has built so far.
    s->tls_options_ = " -c listen_addresses=127.0.0.1 -c ssl=on -c ssl_cert_file=" + certificate +
                      " -c ssl_key_file=" + key;
  }
  // PostgreSQL refuses to run as root, so what the server's user must read or write is handed over
  // before initdb runs.
  if (s->root_) {
    const passwd* pg = getpwnam("postgres");
    if (!pg) {
      *why = "running as root and there is no user postgres to run the server";
      return nullptr;
    }
    for (const std::string& p : owned) {
      if (chown(p.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        *why = "cannot hand " + p + " to the user postgres";
        return nullptr;
      }
    }
  }
  // libpq reads this variable, which is why the connections and URLs below carry no password.
  setenv("PGPASSWORD", kPassword, 1);
  const std::string log = s->dir_ + "/initdb.log";
  if (Run(s->AsServerUser({s->bin_ + "/initdb", "-D", s->data_, "-U", "velta", "-E", "UTF8",
                           "--auth=scram-sha-256", "--pwfile=" + pwfile, "--no-sync"}),
          log) != 0) {
    *why = "initdb failed: " + ReadFile(log);
    return nullptr;
  }
  if (!s->Start()) {
    *why = "the server did not start: " + ReadFile(s->socket_dir_ + "/server.log");
    return nullptr;
  }
  return s;
}

std::vector<std::string> PgServer::AsServerUser(std::vector<std::string> argv) const {
  // The "--" ends runuser's own options, so those that follow reach the wrapped command.
  if (root_) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

bool PgServer::Start() {
  // Socket only (no TCP port to collide with) unless TLS is on; fsync off: the tests need no
  // durability.
  const std::string options = "-k " + socket_dir_ + " -p " + std::to_string(port_) +
                              " -c fsync=off" +
                              (tls_options_.empty() ? " -c listen_addresses=" : tls_options_);
  // The server log lies in the socket folder because the server's user owns that one, not its
  // parent. With -w, pg_ctl returns once the server is ready or the start has failed.
  running_ = Run(AsServerUser({bin_ + "/pg_ctl", "-D", data_, "-l", socket_dir_ + "/server.log",
                               "-w", "-o", options, "start"}),
                 dir_ + "/pg_ctl.log") == 0;
  return running_;
}

bool PgServer::Stop() {
  const bool ok = Run(AsServerUser({bin_ + "/pg_ctl", "-D", data_, "-m", "fast", "-w", "stop"}),
                      dir_ + "/pg_ctl.log") == 0;
  // After a failed stop the flag stays set, so the destructor tries once more.
  if (ok) running_ = false;
  return ok;
}

PgServer::~PgServer() {
  if (running_) Stop();
  QDir(QString::fromStdString(dir_)).removeRecursively();
}

std::string PgServer::Url(const std::string& database) const {
  std::string host;
  // Slashes are percent-encoded so that the folder fits in the URL's host part: "/tmp/x/run"
  // becomes "%2Ftmp%2Fx%2Frun", which libpq decodes and takes as a socket folder.
  for (char c : socket_dir_) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql://velta@" + host + ":" + std::to_string(port_) + "/" + database;
}

std::string PgServer::TcpUrl(const std::string& database) const {
  return "postgresql://velta@localhost:" + std::to_string(port_) + "/" + database;
}

std::string PgServer::QueryText(const std::string& database, const std::string& sql,
                                const std::string& user, std::string* error) {
  std::string value;
  {
    // The inner block destroys the query and this handle before removeDatabase, which needs the
    // connection to be out of use.
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "velta-test-query");
    // A host that starts with a slash is a socket folder to libpq.
    db.setHostName(QString::fromStdString(socket_dir_));
    db.setPort(port_);
    db.setDatabaseName(QString::fromStdString(database));
    db.setUserName(QString::fromStdString(user));
    if (db.open()) {
      QSqlQuery q(db);
      if (q.exec(QString::fromStdString(sql))) {
        // A statement that succeeds without rows leaves both `value` and `error` untouched.
        if (q.next()) value = q.value(0).toString().toStdString();
      } else if (error) {
        *error = q.lastError().databaseText().toStdString();
      }
    } else if (error) {
      *error = db.lastError().databaseText().toStdString();
    }
    db.close();
  }
  QSqlDatabase::removeDatabase("velta-test-query");
  return value;
}

std::string PgServer::NewDatabase(const std::string& name) {
  {
    QSqlDatabase admin = QSqlDatabase::addDatabase("QPSQL", "velta-test-admin");
    admin.setHostName(QString::fromStdString(socket_dir_));
    admin.setPort(port_);
    // CREATE DATABASE needs a connection to some existing database, and initdb creates this one.
    admin.setDatabaseName("postgres");
    admin.setUserName("velta");
    if (admin.open()) {
      QSqlQuery q(admin);
      // The name comes from the test itself; identifiers cannot be bound.
      q.exec(QString::fromStdString("CREATE DATABASE " + name));
    }
    admin.close();
  }
  QSqlDatabase::removeDatabase("velta-test-admin");
  return Url(name);
}

}  // namespace velta::testing
