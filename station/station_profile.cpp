#include "station_profile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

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

// A value the option parser refused, in the profile's words: the key is named beside it
// already, and a profile has no "--" options.
//   baud=fast -> "'fast' is not a baud rate (1 to 20000000)"
//   serial-at=0x2 -> "'0x2' is not an address for the serial number (a multiple of 4)"
std::string ProfileWords(const production::OptionValueError& e) {
  // A parser of its own (a fixture sequence, a log URL) says in full what is wrong.
  if (!e.Reason().empty()) return e.Reason();
  std::string text = "'" + e.Value() + "' is not " + ValueKind(e.Option());
  if (!e.Detail().empty()) text += " (" + e.Detail() + ")";
  return text;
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
  } catch (const production::OptionValueError& e) {
    Refuse(path, key, ProfileWords(e));
  } catch (const production::SetupError& e) {
    Refuse(path, key, AsKeys(e.what()));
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

// A section of the profile and the keys it is to hold, in the order new ones are written.
struct Section {
  QString name;
  std::vector<std::pair<std::string, std::string>> values;
};

// Values as an INI file spells them (quotes around commas, escapes), by QSettings' own writer
// so that its reader gives them back as they are.
std::vector<QByteArray> IniValues(const std::vector<std::string>& values) {
  std::vector<QByteArray> spelled(values.size());
  if (values.empty()) return spelled;
  QTemporaryDir dir;
  const QString scratch = dir.filePath(QStringLiteral("values.ini"));
  {
    QSettings out(scratch, QSettings::IniFormat);
    for (size_t i = 0; i < values.size(); ++i) {
      out.setValue(QStringLiteral("v%1").arg(i), QString::fromStdString(values[i]));
    }
  }
  QFile in(scratch);
  if (in.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : in.readAll().split('\n')) {
      const qsizetype equals = line.indexOf('=');
      if (!line.startsWith('v') || equals < 0) continue;
      bool number = false;
      const size_t i = line.mid(1, equals - 1).toULongLong(&number);
      if (number && i < values.size()) spelled[i] = line.mid(equals + 1).trimmed();
    }
  }
  return spelled;
}

// The file at `path` edited to hold `sections`: a key whose value is unchanged keeps its line
// byte for byte, a changed one gets its new value on its own line, a key no longer there loses
// its line, and new keys go after the last key of their section (a new section at the end).
// Comments, blank lines, the order of keys and sections, and everything outside these sections
// stay as the engineer wrote them. A file that does not exist is written anew.
QByteArray EditedIni(const QString& path, const std::vector<Section>& sections) {
  QByteArray old;
  if (QFile in(path); in.open(QIODevice::ReadOnly)) old = in.readAll();
  // The values as a reader of the profile sees them, to tell which have changed.
  QSettings current(path, QSettings::IniFormat);

  std::vector<QByteArray> lines;  // each with its line end
  for (qsizetype from = 0; from < old.size();) {
    const qsizetype newline = old.indexOf('\n', from);
    const qsizetype end = newline < 0 ? old.size() : newline + 1;
    lines.push_back(old.mid(from, end - from));
    from = end;
  }
  const QByteArray eol = !lines.empty() && lines.front().endsWith("\r\n") ? "\r\n" : "\n";
  if (!lines.empty() && !lines.back().endsWith('\n')) lines.back() += eol;

  std::vector<std::string> texts;
  for (const Section& section : sections) {
    for (const auto& kv : section.values) texts.push_back(kv.second);
  }
  const std::vector<QByteArray> spelled = IniValues(texts);
  std::map<std::pair<QString, std::string>, std::pair<std::string, QByteArray>> wanted;
  size_t next = 0;
  for (const Section& section : sections) {
    for (const auto& [key, value] : section.values) {
      wanted[{section.name, key}] = {value, spelled[next++]};
    }
  }

  std::vector<QByteArray> out;
  std::set<std::pair<QString, std::string>> written;
  std::map<QString, size_t> insert_at;  // after the section's last key line (or its header)
  QString section;
  bool known = false;  // a section of the profile
  for (const QByteArray& line : lines) {
    const QByteArray bare = line.trimmed();
    if (bare.startsWith('[') && bare.endsWith(']')) {
      section = QString::fromUtf8(bare.mid(1, bare.size() - 2).trimmed());
      known = std::any_of(sections.begin(), sections.end(),
                          [&](const Section& s) { return s.name == section; });
      out.push_back(line);
      if (known) insert_at[section] = out.size();
      continue;
    }
    const qsizetype equals = line.indexOf('=');
    if (!known || bare.isEmpty() || bare.startsWith(';') || bare.startsWith('#') || equals < 0) {
      out.push_back(line);
      continue;
    }
    const std::string key = line.left(equals).trimmed().toStdString();
    const auto it = wanted.find({section, key});
    if (it == wanted.end() || !written.insert(it->first).second) continue;  // removed, or twice
    std::string had =
        ValueText(current.value(section + QLatin1Char('/') + QString::fromStdString(key)));
    if (section == kSlotsGroup) had = QString::fromStdString(had).trimmed().toStdString();
    if (had == it->second.first) {
      out.push_back(line);
    } else {
      // The key as written (and the blanks around '='), then the new value.
      qsizetype value_at = equals + 1;
      while (value_at < line.size() && (line[value_at] == ' ' || line[value_at] == '\t')) {
        ++value_at;
      }
      out.push_back(line.left(value_at) + it->second.second + eol);
    }
    insert_at[section] = out.size();
  }

  // New keys, section by section; inserting from the bottom keeps the earlier places valid.
  std::vector<std::pair<size_t, std::vector<QByteArray>>> inserts;
  std::vector<QByteArray> appended;
  for (const Section& s : sections) {
    std::vector<QByteArray> fresh;
    for (const auto& kv : s.values) {
      const auto key = std::make_pair(s.name, kv.first);
      if (written.count(key) == 0) {
        fresh.push_back(QByteArray::fromStdString(kv.first) + '=' + wanted[key].second + eol);
      }
    }
    if (fresh.empty()) continue;
    if (const auto at = insert_at.find(s.name); at != insert_at.end()) {
      inserts.emplace_back(at->second, std::move(fresh));
    } else {
      if (!(out.empty() && appended.empty()) &&
          !(appended.empty() ? out.back() : appended.back()).trimmed().isEmpty()) {
        appended.push_back(eol);
      }
      appended.push_back('[' + s.name.toUtf8() + ']' + eol);
      appended.insert(appended.end(), fresh.begin(), fresh.end());
    }
  }
  std::sort(inserts.begin(), inserts.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, fresh] : inserts) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
  }
  out.insert(out.end(), appended.begin(), appended.end());
  QByteArray text;
  for (const QByteArray& line : out) text += line;
  return text;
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
  if (!overrides.metrics.empty()) args.insert(args.end(), {"--metrics", overrides.metrics});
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
  std::vector<Section> sections(2);
  sections[0].name = kStationGroup;
  sections[0].values = profile.settings;
  sections[1].name = kSlotsGroup;
  for (size_t i = 0; i < profile.ports.size(); ++i) {
    sections[1].values.emplace_back(std::to_string(i + 1), profile.ports[i]);
  }
  const QByteArray text = EditedIni(path, sections);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
    Refuse(path, "", "cannot be written");
  }
}

bool WantsFullScreen(const StationProfile& profile) {
  return ParseFlag(SettingOf(profile, kFullScreenKey)).value_or(false);
}

QString DefaultProfilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/velta/station.ini");
}

}  // namespace velta::station
