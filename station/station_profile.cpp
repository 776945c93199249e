#include "station_profile.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>
#include <cctype>
#include <optional>

#include "run_rules.h"

namespace velta::station {

namespace {

const QString kStationGroup = QStringLiteral("station");
const QString kSlotsGroup = QStringLiteral("slots");

[[noreturn]] void Refuse(const QString& path, const std::string& key, const std::string& why) {
  std::string text = QDir::toNativeSeparators(path).toStdString();
  if (!key.empty()) text += ": " + key;
  text += ": " + why;
  throw ProfileError(text);
}

// Keys of the station's own, beside the options of `program`: flags only.
bool StationKey(const std::string& key) {
  return key == kFullScreenKey;
}

const production::OptionSpec* ProfileOption(const std::string& key) {
  if (key == "json" || key == "verbose") return nullptr;  // the window is the output
  for (const production::OptionSpec& spec : production::ProgramOptionTable()) {
    if (spec.name == key) return &spec;
  }
  return nullptr;
}

// What a value of each key is, for messages in the profile's own words.
const char* ValueKind(const std::string& key) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"baud", "a baud rate"},
      {"timeout", "a number of seconds above 0"},
      {"record-size", "a record size"},
      {"serial-at", "an address for the serial number"},
      {"serial-format", "a serial number format"},
      {"base", "an address"},
      {"image", "a file name"},
  };
  for (const auto& [name, kind] : kKinds) {
    if (key == name) return kind;
  }
  return "a value for this key";
}

// Every "--name" of an option written as the profile's key "name".
std::string AsKeys(std::string text) {
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at)) {
    const bool word_start = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(';
    const bool option =
        at + 2 < text.size() && std::islower(static_cast<unsigned char>(text[at + 2]));
    if (word_start && option) {
      text.erase(at, 2);
    } else {
      at += 2;
    }
  }
  return text;
}

// A message of the option parser about `key`, in the profile's words: the key is named beside
// it already, and a profile has no "--" options.
//   "--baud: Value fast not in range 1 to 20000000" -> "'fast' is not a baud rate (1 to 20000000)"
//   "bad value for --serial-at: '0x2' (a multiple of 4)" -> "'0x2' is not an address for the
//   serial number (a multiple of 4)"
std::string ProfileWords(const std::string& message, const std::string& key) {
  std::string rest = message;
  for (const std::string& prefix : {"bad value for --" + key + ": ", "--" + key + ": "}) {
    if (rest.rfind(prefix, 0) == 0) rest.erase(0, prefix.size());
  }
  const std::string kind = ValueKind(key);
  // CLI11's range and set checks: "Value X not in range A to B", "X not in {A,B,C}".
  const size_t range = rest.find(" not in range ");
  const size_t set = rest.find(" not in {");
  if (range != std::string::npos || (set != std::string::npos && rest.back() == '}')) {
    const size_t end = range != std::string::npos ? range : set;
    const size_t from = rest.rfind("Value ", 0) == 0 ? 6 : 0;
    const std::string value = rest.substr(from, end - from);
    std::string allowed = range != std::string::npos ? rest.substr(range + 14)
                                                     : rest.substr(set + 9, rest.size() - set - 10);
    if (range == std::string::npos) {
      // {64,128,256} -> 64, 128 or 256
      const size_t last = allowed.rfind(',');
      if (last != std::string::npos) allowed.replace(last, 1, " or ");
      for (size_t at = allowed.find(','); at != std::string::npos; at = allowed.find(',', at + 2)) {
        allowed.replace(at, 1, ", ");
      }
    }
    return "'" + value + "' is not " + kind + " (" + allowed + ")";
  }
  // The project's own parsers: "'TEXT'" and what is wrong with it.
  if (rest.size() > 1 && rest[0] == '\'') {
    const size_t close = rest.find('\'', 1);
    if (close != std::string::npos && rest.compare(close, 5, "' is ") != 0) {
      return rest.substr(0, close + 1) + " is not " + kind + rest.substr(close + 1);
    }
  }
  return AsKeys(rest);
}

// The known key nearest to an unknown one ("record_size" -> "record-size"), or empty when none
// is near: at most two letters apart.
std::string NearestKey(const std::string& unknown) {
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t above = row[j];
        const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1])) ||
                          (a[i - 1] == '_' && b[j - 1] == '-');
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::vector<std::string> keys = {kFullScreenKey};
  for (const production::OptionSpec& spec : production::ProgramOptionTable()) {
    if (ProfileOption(spec.name) != nullptr) keys.push_back(spec.name);
  }
  std::string best;
  size_t best_distance = 3;
  for (const std::string& key : keys) {
    const size_t d = distance(unknown, key);
    if (d < best_distance) {
      best_distance = d;
      best = key;
    }
  }
  return best;
}

[[noreturn]] void RefuseUnknown(const QString& path, const std::string& key) {
  const std::string near = NearestKey(key);
  Refuse(path, key, near.empty() ? "unknown key" : "unknown key; did you mean " + near + "?");
}

std::optional<bool> ParseFlag(const std::string& value) {
  static const char* const kTrue[] = {"true", "yes", "on", "1"};
  static const char* const kFalse[] = {"false", "no", "off", "0"};
  const QString v = QString::fromStdString(value).trimmed().toLower();
  for (const char* word : kTrue) {
    if (v == QLatin1String(word)) return true;
  }
  for (const char* word : kFalse) {
    if (v == QLatin1String(word)) return false;
  }
  return std::nullopt;
}

// Checks one setting with the option's own parser; returns whether a flag is set.
bool CheckSetting(const QString& path, const std::string& key, const std::string& value) {
  if (StationKey(key)) {
    const std::optional<bool> flag = ParseFlag(value);
    if (!flag) Refuse(path, key, "bad value '" + value + "' (true or false)");
    return *flag;
  }
  const production::OptionSpec* spec = ProfileOption(key);
  if (spec == nullptr) RefuseUnknown(path, key);
  if (spec->value_name.empty()) {
    const std::optional<bool> flag = ParseFlag(value);
    if (!flag) Refuse(path, key, "bad value '" + value + "' (true or false)");
    return *flag;
  }
  production::ProgramOptions scratch;
  try {
    spec->apply(scratch, value);
  } catch (const production::SetupError& e) {
    Refuse(path, key, ProfileWords(e.what(), key));
  }
  // A log URL is read by its option's parser as on the command line: a bad one is refused
  // above, before any log is opened.
  return true;
}

// A value as QSettings gives it: a text with commas comes back as a list unless quoted.
std::string ValueText(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) {
    return value.toStringList().join(QLatin1Char(',')).toStdString();
  }
  return value.toString().toStdString();
}

}  // namespace

std::string SettingOf(const StationProfile& profile, const std::string& key) {
  for (const auto& [k, v] : profile.settings) {
    if (k == key) return v;
  }
  return {};
}

void SetSetting(StationProfile& profile, const std::string& key, const std::string& value) {
  auto& settings = profile.settings;
  settings.erase(std::remove_if(settings.begin(), settings.end(),
                                [&](const auto& kv) { return kv.first == key; }),
                 settings.end());
  if (value.empty()) return;
  // Kept in the option table's order, so that a saved file reads the same way every time.
  auto rank = [](const std::string& k) {
    const auto& table = production::ProgramOptionTable();
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].name == k) return i;
    }
    return table.size();
  };
  const auto at = std::find_if(settings.begin(), settings.end(),
                               [&](const auto& kv) { return rank(kv.first) > rank(key); });
  settings.insert(at, {key, value});
}

StationProfile LoadProfile(const QString& path) {
  if (!QFileInfo(path).isFile()) Refuse(path, "", "no such file");
  if (!QFileInfo(path).isReadable()) Refuse(path, "", "cannot be read");
  QSettings file(path, QSettings::IniFormat);
  if (file.status() != QSettings::NoError) Refuse(path, "", "not an INI file");

  StationProfile profile;
  std::vector<std::pair<int, std::string>> numbered;
  for (const QString& full : file.allKeys()) {
    const std::string name = full.toStdString();
    const qsizetype slash = full.indexOf(QLatin1Char('/'));
    const QString group = slash < 0 ? QString() : full.left(slash);
    const QString key = slash < 0 ? full : full.mid(slash + 1);
    const std::string value = ValueText(file.value(full));
    if (group == kStationGroup) {
      CheckSetting(path, key.toStdString(), value);
      SetSetting(profile, key.toStdString(), value);
    } else if (group == kSlotsGroup) {
      bool number = false;
      const int slot = key.toInt(&number);
      if (!number || slot < 1 || slot > kMaxSlots) {
        Refuse(path, name, "not a slot number (1 to 32)");
      }
      const std::string port = QString::fromStdString(value).trimmed().toStdString();
      if (port.empty()) Refuse(path, name, "missing port");
      numbered.emplace_back(slot, port);
    } else {
      Refuse(path, name, "unknown key (keys go in [station] or [slots])");
    }
  }
  std::sort(numbered.begin(), numbered.end());
  for (size_t i = 0; i < numbered.size(); ++i) {
    const int expected = static_cast<int>(i) + 1;
    if (numbered[i].first != expected) {
      Refuse(path, "slots/" + std::to_string(expected), "missing port (slots count from 1)");
    }
    profile.ports.push_back(numbered[i].second);
  }
  return profile;
}

production::ProgramOptions ResolveProfile(const QString& path, const StationProfile& profile,
                                          const Overrides& overrides) {
  std::vector<std::string> args = {"--record-size", std::to_string(kStationRecordSize)};
  bool log_given = !overrides.log_url.empty() || overrides.no_log;
  for (const auto& [key, value] : profile.settings) {
    if (!CheckSetting(path, key, value) || StationKey(key)) continue;
    if (log_given && (key == "log" || key == "no-log")) continue;
    const production::OptionSpec* spec = ProfileOption(key);
    std::string text = value;
    if (key == "image" && QFileInfo(QString::fromStdString(value)).isRelative()) {
      text = QFileInfo(path).absoluteDir().filePath(QString::fromStdString(value)).toStdString();
    }
    args.push_back("--" + key);
    if (!spec->value_name.empty()) args.push_back(text);
  }
  if (!overrides.log_url.empty()) args.insert(args.end(), {"--log", overrides.log_url});
  if (overrides.no_log) args.emplace_back("--no-log");
  const std::vector<std::string>& ports = overrides.ports.empty() ? profile.ports : overrides.ports;
  if (ports.empty()) Refuse(path, "slots", "no port given");
  if (ports.size() > static_cast<size_t>(kMaxSlots)) {
    Refuse(path, "slots", "more than 32 ports");
  }
  args.emplace_back("--");
  args.insert(args.end(), ports.begin(), ports.end());
  production::ProgramOptions options;
  try {
    options = production::ParseProgramOptions(args);
  } catch (const production::SetupError& e) {
    Refuse(path, "", AsKeys(e.what()));
  }
  if (options.go && options.protect) {
    Refuse(path, "go, protect",
           "go=true and protect=true exclude each other: a protected chip refuses Go (an "
           "exit-sequence can restart it into the firmware)");
  }
  return options;
}

void SaveProfile(const QString& path, const StationProfile& profile) {
  ResolveProfile(path, profile);
  // A station shows such a profile (the other slots work), but never writes one.
  if (const auto shared = production::SharedPorts(profile.ports); !shared.empty()) {
    const auto [first, second] = shared.front();
    Refuse(path, "slots/" + std::to_string(second + 1),
           "port " + profile.ports[second] + " is slot " + std::to_string(first + 1) +
               "'s port too: a port serves one slot");
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSettings file(path, QSettings::IniFormat);
  file.clear();
  file.beginGroup(kStationGroup);
  for (const auto& [key, value] : profile.settings) {
    file.setValue(QString::fromStdString(key), QString::fromStdString(value));
  }
  file.endGroup();
  file.beginGroup(kSlotsGroup);
  for (size_t i = 0; i < profile.ports.size(); ++i) {
    file.setValue(QString::number(i + 1), QString::fromStdString(profile.ports[i]));
  }
  file.endGroup();
  file.sync();
  if (file.status() != QSettings::NoError) Refuse(path, "", "cannot be written");
}

bool WantsFullScreen(const StationProfile& profile) {
  return ParseFlag(SettingOf(profile, kFullScreenKey)).value_or(false);
}

QString DefaultProfilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/velta/station.ini");
}

}  // namespace velta::station
