#include "log_target.h"

#include <QDir>
#include <QUrlQuery>
#include <algorithm>
#include <cctype>
#include <iterator>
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

// Everything but RFC 3986's unreserved characters as %XX.
std::string PercentEncode(const std::string& s) {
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
}

constexpr const char* kPasswordAdvice =
    "a password in the URL is not accepted; set PGPASSWORD or use ~/.pgpass";

// Checks one parameter's value; the message names the parameter, never the value.
void CheckParameter(const std::string& name, const std::string& value) {
  if (value.empty()) Refuse("parameter " + name + " needs a value");
  // Qt's PostgreSQL driver turns every ';' of its options into a space (its separator) before
  // libpq sees them: such a value cannot be passed as it is.
  if (value.find(';') != std::string::npos)
    Refuse("parameter " + name + ": ';' cannot be passed to the PostgreSQL driver");
  if (name == "sslmode") {
    static const char* const kModes[] = {"disable", "allow",     "prefer",
                                         "require", "verify-ca", "verify-full"};
    if (std::find(std::begin(kModes), std::end(kModes), value) == std::end(kModes))
      Refuse("sslmode takes disable, allow, prefer, require, verify-ca or verify-full");
  } else if (name == "connect_timeout") {
    // 0 would make libpq wait for ever; a bench must hear that the log is away.
    if (value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(value) < 1 || std::stoi(value) > 3600)
      Refuse("connect_timeout takes whole seconds from 1 to 3600");
  }
}

// The query part of a postgresql:// URL, split and decoded by QUrlQuery.
std::vector<std::pair<std::string, std::string>> ParseParameters(const std::string& query) {
  PercentDecode(query, "parameters");  // refuses broken escapes and control characters
  std::vector<std::pair<std::string, std::string>> given;
  const QUrlQuery items(QString::fromStdString(query));
  for (const auto& [key, value] : items.queryItems(QUrl::FullyDecoded)) {
    const std::string name = key.toStdString();
    if (name == "password") Refuse(kPasswordAdvice);
    if (std::find(std::begin(kLogUrlParameters), std::end(kLogUrlParameters), name) ==
        std::end(kLogUrlParameters)) {
      std::string accepted;
      for (const char* p : kLogUrlParameters)
        accepted += (accepted.empty() ? "" : ", ") + std::string(p);
      Refuse("parameter " + name + " is not accepted (only " + accepted + ")");
    }
    if (std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == name; }))
      Refuse("parameter " + name + " given twice");
    CheckParameter(name, value.toStdString());
    given.emplace_back(name, value.toStdString());
  }
  if (given.empty()) Refuse("'?' without parameters");
  std::vector<std::pair<std::string, std::string>> ordered;
  for (const char* p : kLogUrlParameters)
    for (const auto& g : given)
      if (g.first == p) ordered.push_back(g);
  return ordered;
}

}  // namespace

std::string LogTarget::Url() const {
  std::string url = DatabaseUrl();
  for (const auto& [name, value] : parameters)
    url.append(&name == &parameters.front().first ? "?" : "&")
        .append(name)
        .append("=")
        .append(PercentEncode(value));
  return url;
}

std::string LogTarget::ConnectOptions(int default_connect_timeout_s) const {
  std::vector<std::pair<std::string, std::string>> options = {
      {"connect_timeout", std::to_string(std::max(2, default_connect_timeout_s))},
      {"application_name", "velta"}};
  for (const auto& p : parameters) {
    const auto same = std::find_if(options.begin(), options.end(),
                                   [&](const auto& o) { return o.first == p.first; });
    if (same != options.end()) {
      same->second = p.second;
    } else {
      options.push_back(p);
    }
  }
  // libpq's quoting: the value in single quotes, a quote or a backslash escaped with a
  // backslash. No value holds a ';' (ParseLogTarget refuses it), so none can end the option.
  std::string text;
  for (const auto& [name, value] : options) {
    if (!text.empty()) text += ';';
    text += name + "='";
    for (char c : value) {
      if (c == '\\' || c == '\'') text += '\\';
      text += c;
    }
    text += '\'';
  }
  return text;
}

std::string LogTarget::DatabaseUrl() const {
  if (kind == Kind::kSqlite) return "sqlite:" + path;
  std::string url = "postgresql://";
  if (!user.empty()) url.append(PercentEncode(user)).append("@");
  // Brackets only around an IPv6 address (what the parser takes in brackets); any other host
  // with a ':' (a socket folder, a percent-encoded name) is encoded like the other parts.
  const bool ipv6 = host.find(':') != std::string::npos &&
                    host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  if (ipv6) {
    url.append("[").append(host).append("]");
  } else {
    url.append(PercentEncode(host));
  }
  url.append(":").append(std::to_string(port)).append("/").append(PercentEncode(database));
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
  // The address keeps its own parser: QUrl refuses a socket folder as the host
  // ("%2Frun%2Fpostgresql", libpq's way of naming one), reads "user:@host" as a URL without a
  // password and "host:/db" as one without a port, and its error texts repeat the URL, password
  // and all. The parameters after it go through QUrlQuery.
  std::string rest = url.substr(kPostgres.size());
  // The user part is split off first, as libpq does: it runs to the first '@' that comes before
  // the first '/', whatever it holds ('?', '#', ':', ';' ...). A password in it may hold any of
  // these, so nothing of it may steer the rest of the parse or reach a message.
  const size_t at = rest.find('@');
  if (at != std::string::npos && at < rest.find('/')) {
    const std::string userinfo = rest.substr(0, at);
    if (userinfo.find(':') != std::string::npos) Refuse(kPasswordAdvice);
    if (userinfo.empty()) Refuse("empty user name before '@'");
    t.user = PercentDecode(userinfo, "user name");
    rest.erase(0, at + 1);
  }
  if (rest.find('#') != std::string::npos) Refuse("a '#' fragment is not accepted");
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    t.parameters = ParseParameters(rest.substr(question + 1));
    rest.resize(question);
  }
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) Refuse("postgresql:// URL without /database");
  std::string authority = rest.substr(0, slash);
  const std::string database = rest.substr(slash + 1);
  // A second '@' would make the host a name no resolver knows; write it as %40 if meant.
  if (authority.find('@') != std::string::npos) Refuse("a second '@' before the host");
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
