// Log URLs: what is accepted and how it reads back, what is refused (never echoing a password),
// and where the default log lives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "log_target.h"

namespace velta {
namespace {

TEST(LogTarget, AcceptedUrlsAndTheirCanonicalForm) {
  struct Case {
    const char* url;
    const char* canonical;
    const char* host;
    const char* user;
    uint16_t port;
    const char* database;
  } cases[] = {
      {"postgresql://velta@db.factory:6543/production",
       "postgresql://velta@db.factory:6543/production", "db.factory", "velta", 6543, "production"},
      {"postgresql://db/prod", "postgresql://db:5432/prod", "db", "", 5432, "prod"},
      {"postgresql://u@%2Frun%2Fpostgresql:5433/p", "postgresql://u@%2Frun%2Fpostgresql:5433/p",
       "/run/postgresql", "u", 5433, "p"},
      {"postgresql://u@[::1]:5432/p", "postgresql://u@[::1]:5432/p", "::1", "u", 5432, "p"},
      {"postgresql://u%40x@h/my%20db", "postgresql://u%40x@h:5432/my%20db", "h", "u@x", 5432,
       "my db"},
      // A ':' in an encoded host name stays encoded: brackets would make it an IPv6 address.
      {"postgresql://u@x%3Ay/p", "postgresql://u@x%3Ay:5432/p", "x:y", "u", 5432, "p"},
  };
  for (const Case& c : cases) {
    const LogTarget t = ParseLogTarget(c.url);
    EXPECT_EQ(t.kind, LogTarget::Kind::kPostgres) << c.url;
    EXPECT_EQ(t.Url(), c.canonical);
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.user, c.user) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.database, c.database) << c.url;
    EXPECT_EQ(ParseLogTarget(t.Url()).Url(), t.Url());
  }
  const LogTarget file = ParseLogTarget("sqlite:/srv/bench 1/log.db");
  EXPECT_EQ(file.kind, LogTarget::Kind::kSqlite);
  EXPECT_EQ(file.path, "/srv/bench 1/log.db");
  EXPECT_EQ(file.Url(), "sqlite:/srv/bench 1/log.db");
  EXPECT_EQ(ParseLogTarget("sqlite:rel.db").path, "rel.db");
}

TEST(LogTarget, RefusedUrlsNeverRepeatTheirText) {
  for (const char* url : {
           "postgresql://velta:hunter2@db/prod",     // a password
           "postgresql://:hunter2@db/prod",          // a password without a user
           "postgresql://velta:@db/prod",            // an empty password is still one
           "postgresql://db/prod?password=hunter2",  // a password as a parameter
           "postgresql://db/prod#hunter2",
           "postgres://db/prod",  // only the long scheme
           "postgresql://db",
           "postgresql://db/",
           "postgresql:///prod",
           "postgresql://@db/prod",
           "postgresql://db:0/prod",
           "postgresql://db:65536/prod",
           "postgresql://db:/prod",
           "postgresql://db:54x/prod",
           "postgresql://db/a/b",
           "postgresql://d%0Ab/prod",  // a newline would end up in libpq's connection string
           "postgresql://d%zzb/prod",
           "postgresql://[::1/prod",
           "postgresql://[zz]/prod",
           "sqlite:",
           "mysql://db/prod",
           "",
           "/var/log/velta.db",
       }) {
    try {
      ParseLogTarget(url);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
      EXPECT_EQ(message.rfind("bad log URL: ", 0), 0u) << message;
    }
  }
}

// The user part runs to the first '@' before the first '/', as libpq reads it, whatever it
// holds: a password there is refused with the same words whatever it is, and a user name keeps
// its '?', '#' and ';'.
TEST(LogTarget, TheUserPartRunsToTheFirstAtBeforeTheFirstSlash) {
  const std::string password_refused =
      "bad log URL: a password in the URL is not accepted; set PGPASSWORD or use ~/.pgpass";
  for (const char* url : {
           "postgresql://u:s3cr?et@host/db",
           "postgresql://u:s3cr?sslmode=x@host/db",
           "postgresql://u:s3cr#et@host/db",
           "postgresql://u:s3cr@et@host/db",
           "postgresql://u:s3cr;et@host/db",
           "postgresql://u:s3cr%40et@host/db",
           "postgresql://u:s3cr%zzet@host/db",
           "postgresql://u:s3cr:et@host/db",
           "postgresql://u?x:s3cret@host/db",
           "postgresql://u#x:s3cret@host:99999/db",
           "postgresql://u;x:s3cret@host/db?bogus=1",
           "postgresql://u%40x:s3cret@host/db",
           "postgresql://:s3cret@/db",
       }) {
    try {
      ParseLogTarget(url);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), password_refused) << url;
    }
  }

  const struct {
    const char* url;
    const char* user;
    const char* host;
    const char* canonical;
  } accepted[] = {
      {"postgresql://u?x@host/db", "u?x", "host", "postgresql://u%3Fx@host:5432/db"},
      {"postgresql://u#x@host/db", "u#x", "host", "postgresql://u%23x@host:5432/db"},
      {"postgresql://u;x@host/db", "u;x", "host", "postgresql://u%3Bx@host:5432/db"},
      {"postgresql://u%40x@host/db", "u@x", "host", "postgresql://u%40x@host:5432/db"},
      {"postgresql://u%3Ax@host/db", "u:x", "host", "postgresql://u%3Ax@host:5432/db"},
      // An '@' after the first '/' belongs to the database or the parameters.
      {"postgresql://host/db?application_name=a@b", "", "host",
       "postgresql://host:5432/db?application_name=a%40b"},
  };
  for (const auto& c : accepted) {
    const LogTarget t = ParseLogTarget(c.url);
    EXPECT_EQ(t.user, c.user) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.Url(), c.canonical) << c.url;
  }

  // What stands before the '@' never reaches a message, even when the rest is what is wrong.
  for (const char* url : {"postgresql://hunter2@host/db#x", "postgresql://hunter2@host:0/db",
                          "postgresql://hunter2?x@host/db?bogus=1",
                          "postgresql://hunter2@a@host/db", "postgresql://hun%0Ater2@host/db"}) {
    try {
      ParseLogTarget(url);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter"), std::string::npos) << e.what();
    }
  }
}

TEST(LogTarget, LibpqParametersReachTheDriverQuotedAndInOrder) {
  const LogTarget t = ParseLogTarget(
      "postgresql://velta@db:5432/prod?application_name=bench%203%20o%27clock%5C&"
      "sslrootcert=%2Fetc%2Fvelta%2Fca.pem&sslmode=verify-full&connect_timeout=12&"
      "sslcert=client.crt&sslkey=%2Fk%20dir%2Fclient.key");
  EXPECT_EQ(t.Url(),
            "postgresql://velta@db:5432/prod?sslmode=verify-full&sslrootcert=%2Fetc%2Fvelta%2Fca."
            "pem&sslcert=client.crt&sslkey=%2Fk%20dir%2Fclient.key&connect_timeout=12&"
            "application_name=bench%203%20o%27clock%5C");
  EXPECT_EQ(t.DatabaseUrl(), "postgresql://velta@db:5432/prod");
  EXPECT_EQ(ParseLogTarget(t.Url()).Url(), t.Url());
  // Spaces, quotes and backslashes stay inside their value: nothing starts another option.
  EXPECT_EQ(t.ConnectOptions(5),
            "connect_timeout='12';application_name='bench 3 o\\'clock\\\\';"
            "sslmode='verify-full';sslrootcert='/etc/velta/ca.pem';sslcert='client.crt';"
            "sslkey='/k dir/client.key'");
  EXPECT_EQ(ParseLogTarget("postgresql://db/p").ConnectOptions(1),
            "connect_timeout='2';application_name='velta'");
}

TEST(LogTarget, ParametersRefusedByName) {
  struct Case {
    const char* query;
    const char* reason;  // the message names the parameter, never its value
  } cases[] = {
      {"password=hunter2", "a password in the URL is not accepted"},
      {"passfile=%2Fhunter2", "parameter passfile is not accepted (only sslmode, sslrootcert"},
      {"host=hunter2", "parameter host is not accepted"},
      {"options=-c%20hunter2", "parameter options is not accepted"},
      {"sslmode=hunter2", "sslmode takes disable, allow, prefer, require, verify-ca or"},
      {"sslmode=require&sslmode=disable", "parameter sslmode given twice"},
      {"connect_timeout=0", "connect_timeout takes whole seconds from 1 to 3600"},
      {"connect_timeout=3601", "connect_timeout takes whole seconds"},
      {"connect_timeout=-5", "connect_timeout takes whole seconds"},
      {"connect_timeout=99999999999", "connect_timeout takes whole seconds"},
      {"sslkey=", "parameter sslkey needs a value"},
      {"sslcert", "parameter sslcert needs a value"},
      {"application_name=a%3Bsslmode%3Ddisable%3Bhunter2", "application_name: ';' cannot be"},
      {"sslrootcert=%2Fca%0A.pem", "control character in the parameters"},
      {"sslrootcert=%zz", "broken %-escape in the parameters"},
      {"", "'?' without parameters"},
  };
  for (const Case& c : cases) {
    const std::string url = std::string("postgresql://velta@db/prod?") + c.query;
    try {
      ParseLogTarget(url);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.query << ": " << message;
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    }
  }
}

TEST(LogTarget, DefaultLogInTheUsersDataFolder) {
  const char* saved_home = getenv("HOME");
  const std::string home = saved_home ? saved_home : "";
  setenv("HOME", "/home/op", 1);
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* path;
  } cases[] = {
      {"/data/op", "/data/op/velta/production.db"},
      {nullptr, "/home/op/.local/share/velta/production.db"},
      {"", "/home/op/.local/share/velta/production.db"},
      {"relative/dir", "/home/op/.local/share/velta/production.db"},
  };
  for (const Case& c : cases) {
    if (c.xdg) {
      setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(DefaultLogTarget().path, c.path) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(DefaultLogTarget().kind, LogTarget::Kind::kSqlite);
  }
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velta
