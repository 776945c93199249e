#include "log_target.h"

#include <QDir>
#include <cctype>
#include <stdexcept>

namespace velta {
namespace {

[[noreturn]] void Refuse(const std::string& why) {
  throw std::invalid_argument("bad log URL: " + why);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; refuses broken escapes and control characters (a NUL would cut the
// text short in libpq's connection string).
std::string PercentDecode(const std::string& part, const char* what) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size()) Refuse(std::string("broken %-escape in the ") + what);
      const int hi = HexDigit(part[i + 1]);
      const int lo = HexDigit(part[i + 2]);
      if (hi < 0 || lo < 0) Refuse(std::string("broken %-escape in the ") + what);
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      Refuse(std::string("control character in the ") + what);
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string LogTarget::Url() const {
  if (kind == Kind::kSqlite) return "sqlite:" + path;
  auto encode = [](const std::string& s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
      }
    }
    return out;
  };
  std::string url = "postgresql://";
  if (!user.empty()) url.append(encode(user)).append("@");
  // Brackets only around an IPv6 address (what the parser takes in brackets); any other host
  // with a ':' (a socket folder, a percent-encoded name) is encoded like the other parts.
  const bool ipv6 = host.find(':') != std::string::npos &&
                    host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  if (ipv6) {
    url.append("[").append(host).append("]");
  } else {
    url.append(encode(host));
  }
  url.append(":").append(std::to_string(port)).append("/").append(encode(database));
  return url;
}

LogTarget ParseLogTarget(const std::string& url) {
  LogTarget t;
  static const std::string kSqlite = "sqlite:";
  static const std::string kPostgres = "postgresql://";
  if (url.compare(0, kSqlite.size(), kSqlite) == 0) {
    t.kind = LogTarget::Kind::kSqlite;
    t.path = url.substr(kSqlite.size());
    if (t.path.empty()) Refuse("sqlite: needs a file path");
    if (t.path.find('\0') != std::string::npos) Refuse("NUL in the file path");
    return t;
  }
  if (url.compare(0, kPostgres.size(), kPostgres) != 0)
    Refuse("expected sqlite:PATH or postgresql://user@host:port/database");
  t.kind = LogTarget::Kind::kPostgres;
  std::string rest = url.substr(kPostgres.size());
  if (rest.find_first_of("?#") != std::string::npos)
    Refuse("parameters are not accepted in a postgresql:// URL");
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) Refuse("postgresql:// URL without /database");
  std::string authority = rest.substr(0, slash);
  const std::string database = rest.substr(slash + 1);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    if (userinfo.find(':') != std::string::npos)
      Refuse("a password in the URL is not accepted; set PGPASSWORD or use ~/.pgpass");
    if (userinfo.empty()) Refuse("empty user name before '@'");
    t.user = PercentDecode(userinfo, "user name");
    authority = authority.substr(at + 1);
  }
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) Refuse("unclosed '[' in the host");
    t.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') Refuse("unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) Refuse("empty port");
    }
    if (t.host.empty() || t.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      Refuse("bad IPv6 address");
  } else {
    const size_t colon = authority.find(':');
    t.host = PercentDecode(authority.substr(0, colon), "host");
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) Refuse("empty port");
    }
  }
  if (t.host.empty()) Refuse("postgresql:// URL without a host");
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
      Refuse("the port must be a number from 1 to 65535");
    const unsigned long port = std::stoul(port_text);
    if (port < 1 || port > 65535) Refuse("the port must be a number from 1 to 65535");
    t.port = static_cast<uint16_t>(port);
  }
  t.database = PercentDecode(database, "database name");
  if (t.database.empty()) Refuse("postgresql:// URL without a database name");
  if (t.database.find('/') != std::string::npos) Refuse("'/' in the database name");
  return t;
}

std::string LogDataDir() {
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
  return (base + "/velta").toStdString();
}

LogTarget DefaultLogTarget() {
  LogTarget t;
  t.kind = LogTarget::Kind::kSqlite;
  t.path = LogDataDir() + "/production.db";
  return t;
}

}  // namespace velta
