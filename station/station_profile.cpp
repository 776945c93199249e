#include "station_profile.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>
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
  if (key == "json") return nullptr;  // the window is the output
  for (const production::OptionSpec& spec : production::ProgramOptionTable()) {
    if (spec.name == key) return &spec;
  }
  return nullptr;
}

// "bad value for --baud: 'x' (1 to 20000000)" -> "bad value 'x' (1 to 20000000)": the key is
// named beside it already.
std::string WithoutOption(const std::string& message, const std::string& key) {
  const std::string prefix = "bad value for --" + key;
  if (message.rfind(prefix, 0) != 0) return message;
  std::string rest = message.substr(prefix.size());
  if (rest.rfind(": ", 0) == 0 && rest.size() > 2 && rest[2] == '\'') rest.erase(0, 1);
  return "bad value" + rest;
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
  if (spec == nullptr) Refuse(path, key, "unknown key");
  if (spec->value_name.empty()) {
    const std::optional<bool> flag = ParseFlag(value);
    if (!flag) Refuse(path, key, "bad value '" + value + "' (true or false)");
    return *flag;
  }
  production::ProgramOptions scratch;
  try {
    spec->apply(scratch, value);
  } catch (const production::SetupError& e) {
    Refuse(path, key, WithoutOption(e.what(), key));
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
  try {
    return production::ParseProgramOptions(args);
  } catch (const production::SetupError& e) {
    Refuse(path, "", e.what());
  }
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
