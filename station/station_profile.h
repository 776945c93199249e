// The station profile: what an engineer sets once for a fixture, in an INI file an editor can
// read and write:
//
//   [station]
//   baud=115200
//   record-size=256
//   log=sqlite:/srv/velta/production.db
//   boot-sequence="rts=1,dtr=0,wait=50,dtr=1,wait=100"
//   go=true
//   serial-at=0x0800FC00
//   serial-format=ascii:8
//
//   [slots]
//   1=/dev/ttyUSB0
//   2=COM 34
//
// The keys of [station] are the options of `velta-cli program` (without --json), each value
// checked by the same parser as the option, and the station's own `fullscreen` (a kiosk
// bench: the window covers the screen); flags take true or false. Slots are numbered 1 to
// 32 without gaps. A relative image path is taken from the profile's folder. The record size is
// 256 unless the profile says otherwise.
#pragma once

#include <QString>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "program_command_line.h"

namespace velta::station {

inline constexpr int kMaxSlots = 32;
inline constexpr uint32_t kStationRecordSize = 256;
inline constexpr const char* kFullScreenKey = "fullscreen";

// A profile that cannot be used; the message names the file, the key and the reason.
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StationProfile {
  // The [station] keys as written, in the option table's order.
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> ports;  // slot 1 first
};

// Reads and checks a profile. Throws ProfileError.
StationProfile LoadProfile(const QString& path);

// Checks a profile and writes it; nothing is written when a value is bad. Throws ProfileError.
void SaveProfile(const QString& path, const StationProfile& profile);

// The run options of a profile, with command-line overrides: ports (replacing the slots when
// any are given), a log URL, or no log. `path` names the file in messages and places a relative
// image. Throws ProfileError.
struct Overrides {
  std::vector<std::string> ports;
  std::string log_url;
  bool no_log = false;
  std::string metrics;  // --metrics ADDR:PORT, replacing the profile's
};
production::ProgramOptions ResolveProfile(const QString& path, const StationProfile& profile,
                                          const Overrides& overrides = {});

// A setting's value, or empty.
std::string SettingOf(const StationProfile& profile, const std::string& key);
void SetSetting(StationProfile& profile, const std::string& key, const std::string& value);

// Whether the profile asks for the window to cover the screen.
bool WantsFullScreen(const StationProfile& profile);

// Where the station keeps its profile when none is named: $XDG_CONFIG_HOME/velta/station.ini.
QString DefaultProfilePath();

}  // namespace velta::station
