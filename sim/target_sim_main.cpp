// velta-target-sim: serves one simulated chip on a pseudo-terminal, reachable as a virtual port
// (COM 1001 + k). Prints "COM <n> <tty>" as its first line, then serves until SIGINT/SIGTERM.
// SIGUSR2 swaps the board, as an operator does on a production fixture: the chip goes silent
// for --swap-ms, then a new, blank one of the same kind answers.
// The line model runs in real time: an answer byte is written to the terminal no earlier than
// the model lets it reach the host.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QSaveFile>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "port_claim.h"
#include "target_sim.h"
#include "velta_version.h"
#include "virtual_ports.h"

namespace {

using velta::sim::Micros;

constexpr const char* kProgram = "velta-target-sim";

// The handlers only raise these flags and the loop in Serve does the work. The type volatile
// sig_atomic_t is what the language lets a handler write. A flag holds no count, so two SIGUSR1
// before the loop looks give one snapshot.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_snapshot = 0;
volatile sig_atomic_t g_swap = 0;

// No file is written here, because allocation and stdio must not be used in a signal handler.
// Serve leaves its loop at the next test of the flag and writes the final snapshot itself.
void OnStop(int) {
  g_stop = 1;
}
void OnSnapshot(int) {
  g_snapshot = 1;
}
void OnSwap(int) {
  g_swap = 1;
}

// A refused command line: main prints the text and exits with 2, while other failures exit with 1.
struct BadOption : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --help or --version was answered on standard output.
struct InfoAnswered {};

// strtoull alone would skip leading blanks and turn "-1" into a huge number, so the first
// character is checked before it runs. The whole text must then be used up: "12x" stops at the x
// and is refused. Overflow shows only in errno, which is why errno is cleared first.
uint64_t ParseUnsigned(const std::string& option, const char* text, int base = 10) {
  errno = 0;
  char* end = nullptr;
  const std::string s(text);
  if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0])))
    throw BadOption("bad value for --" + option + ": '" + s + "'");
  const unsigned long long v = std::strtoull(text, &end, base);
  if (errno != 0 || *end != '\0') throw BadOption("bad value for --" + option + ": '" + s + "'");
  return v;
}

// The "0x" prefix is optional. A bare "0x" is not stripped, since nothing follows it, and
// ParseUnsigned then refuses it because parsing stops at the x. `max` is inclusive, so a caller
// that passes the limit of a narrower type can cast the result without loss.
uint64_t ParseHex(const std::string& option, const char* text, uint64_t max) {
  std::string s(text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  const uint64_t v = ParseUnsigned(option, s.c_str(), 16);
  if (v > max) throw BadOption("value out of range for --" + option + ": '" + text + "'");
  return v;
}

// Accepts 0 to `max`, both included. strtod also understands "inf" and "nan", hence the isfinite
// test; `end == text` catches text with no number in it, the empty one included.
double ParseDouble(const std::string& option, const char* text, double max) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < 0 || v > max)
    throw BadOption("bad value for --" + option + ": '" + std::string(text) + "'");
  return v;
}

// Two digits make one byte, in the order written: "06410041" becomes the four bytes 06 41 00 41.
// The limit of 512 digits is 256 bytes. A pair that is not hex is refused by ParseHex.
std::string ParseIdBytes(const char* text) {
  std::string hex(text), out;
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 512)
    throw BadOption("bad value for --id-bytes: '" + hex + "' (1 to 256 bytes as hex digits)");
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(ParseHex("id-bytes", hex.substr(i, 2).c_str(), 0xFF)));
  return out;
}

// 24 hex digits, either case, as the 12 bytes of the ID in memory order.
std::string ParseUid(const char* text) {
  const std::string hex(text);
  // Checking every digit here means std::stoul below cannot throw its own exception type, which
  // main does not report as a bad option, and cannot accept a sign or a blank inside a pair.
  if (hex.size() != 24 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw BadOption("bad value for --uid: '" + hex + "' (24 hex digits)");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Filled by ParseOptions and only read by Serve. The initial values are the defaults of options
// that are not given.
struct Options {
  velta::sim::ChipModel chip;
  // Sets the program's default of 115200 baud in place of LineModel's own 0; the members not named
  // keep LineModel's defaults.
  velta::sim::LineModel line{115200, 0};
  velta::sim::FaultPlan faults;
  // Below 0 means that no port was asked for; the value goes to PortClaim as it is.
  int port_index = -1;
  std::string dump_path;
  std::string stats_path;
  double swap_ms = 2000;
};

// The command line, each option defined once with its parser; --help is generated from it.
// Throws BadOption (a value the option's parser refused), InfoAnswered (--help or --version
// after printing it) or CLI::ParseError (an unknown option or a missing value).
Options ParseOptions(int argc, char** argv) {
  // Chip settings apply after --chip, whatever the order on the command line.
  std::string chip_id = "0410";
  bool protect_only = false;
  std::string id_bytes;
  bool rdp = false;
  std::string flash;
  std::string uid;
  // The has_ flags tell "given as 0" from "not given", since 0 is a valid seed, option word and
  // reset time.
  bool has_uid_seed = false;
  uint64_t uid_seed = 0;
  bool has_option_word = false;
  uint32_t option_word = 0;
  bool has_reset_us = false;
  Micros reset_us = 0;
  double busy_scale = 1.0;
  Options o;

  CLI::App app(
      "Serves one simulated STM32 ROM bootloader on a pseudo-terminal and links it as a virtual\n"
      "port (ttyV<k> = COM 1001+k). The first line of output is \"COM <number> <tty path>\".",
      kProgram);
  app.set_help_flag("-h,--help", "this text");
  bool version = false;
  // Only noted during the parse and answered after it, so a wrong option elsewhere on the line is
  // reported instead of the version.
  app.add_flag("--version", version, "print the version and exit");
  // A later word overrides an earlier one, as before.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer("Byte and command numbers of the faults count from 1.");

  // An option whose value goes through `parse`; the name in messages is the option's.
  auto value = [&app](const std::string& name, const char* value_name, const char* help,
                      const char* group,
                      std::function<void(const std::string&, const char*)> parse) {
    // The callback runs inside app.parse, long after this helper has returned, so it holds copies
    // of `name` and `parse`. Taking the value as a plain string leaves all number checks, and
    // their messages, to the parsers above. Options made here inherit the take-last policy set
    // before them.
    return app
        .add_option_function<std::string>(
            "--" + name, [name, parse](const std::string& v) { parse(name, v.c_str()); }, help)
        ->type_name(value_name)
        ->group(group);
  };
  // The returned parser keeps a reference to its target, which must still exist when app.parse
  // runs. The targets are members of `o`, which lives until ParseOptions returns.
  auto unsigned_into = [](uint64_t& into) {
    return [&into](const std::string& name, const char* v) { into = ParseUnsigned(name, v); };
  };
  auto fraction_into = [](double& into, double max) {
    return
        [&into, max](const std::string& name, const char* v) { into = ParseDouble(name, v, max); };
  };
  // Milliseconds on the command line become whole microseconds: 1.5 gives 1500, and anything below
  // a microsecond is cut off.
  auto ms_into = [](Micros& into) {
    return [&into](const std::string& name, const char* v) {
      into = static_cast<Micros>(ParseDouble(name, v, 1e9) * 1000);
    };
  };

  const char* chip = "Chip";
  value("chip", "ID", "catalogue ID text, e.g. 0410, 0460, 06410041 (default 0410)", chip,
        [&](const std::string&, const char* v) { chip_id = v; });
  app.add_flag("--protect-only", protect_only,
               "the chip's bootloader lists no erase command (but 0x82)")
      ->group(chip);
  value("id-bytes", "HEX", "Get ID data bytes, e.g. 06410041", chip,
        [&](const std::string&, const char* v) { id_bytes = ParseIdBytes(v); });
  app.add_flag("--rdp", rdp, "read-out protection active at power-up")->group(chip);
  value("flash", "FILE",
        "flash contents at power-up: FILE's bytes from the flash base\n"
        "(the rest erased); a swapped board starts blank",
        chip, [&](const std::string&, const char* v) {
          // Only read here; the size can be checked only once the chip is known, after the parse.
          std::ifstream in(v, std::ios::binary);
          if (!in) throw BadOption("--flash: cannot read '" + std::string(v) + "'");
          flash.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        });
  value("uid", "HEX",
        "the 96-bit unique ID: 24 hex digits, the 12 bytes as memory\n"
        "holds them (word 0 first, each word least significant byte first)",
        chip, [&](const std::string&, const char* v) { uid = ParseUid(v); });
  value("uid-seed", "N", "draw the unique ID from seed N (default: a new random ID each start)",
        chip, [&](const std::string& name, const char* v) {
          has_uid_seed = true;
          uid_seed = ParseUnsigned(name, v);
        });
  value("option-word", "HEX", "initial user option word (chips that have one)", chip,
        [&](const std::string& name, const char* v) {
          has_option_word = true;
          option_word = static_cast<uint32_t>(ParseHex(name, v, 0xFFFFFFFF));
        });
  value("reset-us", "N", "reset time in microseconds", chip,
        [&](const std::string& name, const char* v) {
          has_reset_us = true;
          reset_us = ParseUnsigned(name, v);
        });
  value("busy-scale", "F", "scale programming and erase times (0 = instant, default 1)", chip,
        [&](const std::string& name, const char* v) { busy_scale = ParseDouble(name, v, 1e6); });

  const char* line = "Line model";
  value("baud", "N", "bytes take 11 bit times at N baud (0 = no wire time; default 115200)", line,
        [&](const std::string& name, const char* v) {
          // The upper limit also keeps the cast to 32 bits lossless.
          const uint64_t baud = ParseUnsigned(name, v);
          if (baud > 100000000) throw BadOption("bad value for --baud: '" + std::string(v) + "'");
          o.line.baud = static_cast<uint32_t>(baud);
        });
  value("latency-ms", "X", "added once per turn (default 0)", line,
        fraction_into(o.line.latency_ms, 1e6));
  value("adapter-latency-ms", "X",
        "a USB adapter's latency timer: answer bytes are held until\n"
        "X ms after the first of them (or until 62 have gathered); FTDI\n"
        "chips default to 16, 1 in low-latency mode (default 0: none)",
        line, fraction_into(o.line.adapter_latency_ms, 1e6));
  // LineModel takes a value below 0 as off, so 0 is a real setting: the answer comes whole, with
  // no delay added after its last byte.
  value("one-piece-ms", "X",
        "each answer is held until its last byte is off the wire, then\n"
        "handed over whole X ms later (a serial device server, a\n"
        "Bluetooth link, a packetising converter; default: off)",
        line, fraction_into(o.line.one_piece_ms, 1e6));
  value("jitter-ms", "X", "each answer later by a random 0 to X ms (default 0)", line,
        fraction_into(o.line.jitter_ms, 1e6));
  // The 20 to 200 ms are LineModel's defaults for stall_min_ms and stall_max_ms, which no option
  // changes; keep this text in step with them.
  value("stall-chance", "F",
        "each answer, with probability F, held for a random 20 to 200 ms\n"
        "with everything behind it (default 0)",
        line, fraction_into(o.line.stall_chance, 1));

  const char* port = "Port and output";
  value("port-index", "K", "virtual port 0..23 (default: the first free one)", port,
        [&](const std::string& name, const char* v) {
          // Compared at full width before the cast to int, so a huge number cannot wrap into the
          // valid range.
          const uint64_t k = ParseUnsigned(name, v);
          if (k >= velta::kVirtualPortCount)
            throw BadOption("--port-index must be 0 to 23, not '" + std::string(v) + "'");
          o.port_index = static_cast<int>(k);
        });
  value("dump", "FILE", "raw flash from its base, written at exit and on SIGUSR1", port,
        [&](const std::string&, const char* v) { o.dump_path = v; });
  value("stats", "FILE", "counters as key=value lines (and uid=), written at exit and on SIGUSR1",
        port, [&](const std::string&, const char* v) { o.stats_path = v; });
  value("swap-ms", "X",
        "on SIGUSR2 the board is away for X ms (default 2000), then a\n"
        "new blank board answers (fault seed + 1 per board)",
        port,
        [&](const std::string& name, const char* v) { o.swap_ms = ParseDouble(name, v, 1e9); });

  const char* faults = "Faults";
  velta::sim::FaultPlan& f = o.faults;
  value("seed", "N", "seed of all random faults (default 1)", faults, unsigned_into(f.seed));
  value("drop-rx", "N", "lose the Nth byte to the chip", faults,
        unsigned_into(f.to_target.drop_nth));
  value("drop-tx", "N", "lose the Nth byte to the host", faults, unsigned_into(f.to_host.drop_nth));
  value("corrupt-rx", "N", "flip one bit of the Nth byte to the chip", faults,
        unsigned_into(f.to_target.corrupt_nth));
  value("corrupt-tx", "N", "flip one bit of the Nth byte to the host", faults,
        unsigned_into(f.to_host.corrupt_nth));
  value("drop-rx-fraction", "F", "lose each byte to the chip with probability F", faults,
        fraction_into(f.to_target.drop_fraction, 1));
  value("drop-tx-fraction", "F", "lose each byte to the host with probability F", faults,
        fraction_into(f.to_host.drop_fraction, 1));
  value("corrupt-rx-fraction", "F", "corrupt each byte to the chip with probability F", faults,
        fraction_into(f.to_target.corrupt_fraction, 1));
  value("corrupt-tx-fraction", "F", "corrupt each byte to the host with probability F", faults,
        fraction_into(f.to_host.corrupt_fraction, 1));
  value("nack-command", "N", "answer the Nth command with NACK", faults,
        unsigned_into(f.nack_command));
  value("silent-ms", "X", "go silent for X ms ...", faults, ms_into(f.silent_for_us));
  value("silent-from-ms", "X", "... starting X ms after start (default 0)", faults,
        ms_into(f.silent_from_us));
  value("silent-from-command", "N", "... or starting at the Nth command", faults,
        unsigned_into(f.silent_from_command));
  value("reset-after-rx", "N", "reset right after the Nth received byte", faults,
        unsigned_into(f.reset_after_rx_byte));
  // Given once per cell.
  app.add_option_function<std::vector<std::string>>(
         "--stuck-cell",
         [&f](const std::vector<std::string>& cells) {
           // "8000010:0F" gives address 0x8000010 and mask 0x0F. Without a colon, substr(0, npos)
           // is the whole text and the mask keeps the default of StuckCell. A colon with nothing
           // after it is refused, as ParseHex does not take empty text.
           for (const std::string& arg : cells) {
             const size_t colon = arg.find(':');
             velta::sim::FaultPlan::StuckCell cell;
             cell.address = static_cast<uint32_t>(
                 ParseHex("stuck-cell", arg.substr(0, colon).c_str(), 0xFFFFFFFF));
             if (colon != std::string::npos) {
               cell.mask = static_cast<uint8_t>(
                   ParseHex("stuck-cell", arg.substr(colon + 1).c_str(), 0xFF));
             }
             f.stuck_cells.push_back(cell);
           }
         },
         "flash byte whose MASK bits (hex, default FF) never change;\n"
         "once per cell")
      ->type_name("ADDR[:MASK]")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group(faults);

  try {
    // The parsers run in here, so a BadOption can leave this call and pass straight through to
    // main.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError. Caught here, where `app` still exists to produce the
    // text, it ends as an answered request; in main it would count as a wrong command line.
    std::fputs(app.help().c_str(), stdout);
    throw InfoAnswered{};
  }
  if (version) {
    std::printf("%s %s\n", kProgram, velta::kVersion);
    throw InfoAnswered{};
  }

  try {
    // From here on the collected chip settings are laid over the catalogue model, so the model
    // must be chosen first.
    o.chip = protect_only ? velta::sim::ProtectOnlyModel(chip_id) : velta::sim::ModelForId(chip_id);
  } catch (const std::invalid_argument&) {
    throw BadOption("unknown chip ID '" + chip_id + "' for --chip");
  }
  if (!id_bytes.empty()) o.chip.id_bytes = id_bytes;
  if (rdp) o.chip.rdp = true;
  // A file of exactly the flash size is accepted.
  if (flash.size() > o.chip.flash_size)
    throw BadOption("--flash: the file is larger than the chip's " +
                    std::to_string(o.chip.flash_size) + " bytes of flash");
  o.chip.initial_flash = flash;
  // A uid_address of 0 marks a chip without a unique ID. Asking for one is then an error rather
  // than being ignored. On other chips --uid wins over --uid-seed when both are given.
  if (o.chip.uid_address == 0) {
    if (!uid.empty() || has_uid_seed)
      throw BadOption("--uid: chip " + chip_id + " has no unique ID");
  } else if (!uid.empty()) {
    o.chip.unique_id = uid;
  } else {
    // Each simulator started without a seed is another chip.
    o.chip.unique_id = velta::sim::RandomUniqueId(has_uid_seed ? uid_seed : std::random_device{}());
  }
  if (has_option_word) {
    if (!o.chip.has_option_word)
      throw BadOption("--option-word: chip " + chip_id + " has no user option word");
    o.chip.option_word = option_word;
  }
  if (has_reset_us) o.chip.reset_us = reset_us;
  // Scaling comes last, on the values of the chosen model. Erase times are cut to whole
  // microseconds: 20001 at a scale of 0.5 gives 10000. The reset time is not scaled.
  o.chip.program_us_per_byte *= busy_scale;
  o.chip.page_erase_us =
      static_cast<Micros>(static_cast<double>(o.chip.page_erase_us) * busy_scale);
  o.chip.mass_erase_us =
      static_cast<Micros>(static_cast<double>(o.chip.mass_erase_us) * busy_scale);
  return o;
}

// Writes a whole file through a temporary name, so readers never see half of it.
void WriteFileAtomically(const std::string& path, const std::string& data) {
  // No path means that the option was not given.
  if (path.empty()) return;
  // QSaveFile writes beside the target and replaces it only in commit(). If a step before that
  // fails, the destructor drops the temporary file and the old contents stay.
  QSaveFile file(QString::fromStdString(path));
  // A short write counts as a failure too. The error is printed and not thrown, so a full disk
  // does not end the serving of the chip.
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(data.data(), static_cast<qint64>(data.size())) !=
          static_cast<qint64>(data.size()) ||
      !file.commit()) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, path.c_str(),
                 file.errorString().toLocal8Bit().constData());
  }
}

// The unique ID as 24 lower-case hex digits in memory order; "none" on a chip without one.
std::string UidText(const velta::sim::ChipModel& chip) {
  // The length test keeps the promise of exactly 24 digits.
  if (chip.uid_address == 0 || chip.unique_id.size() != 12) return "none";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : chip.unique_id) {
    // The cast matters where char is signed: byte 0xA5 would be negative and index before the
    // table. As unsigned it gives 'a', then '5'.
    text.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    text.push_back(kDigits[static_cast<uint8_t>(c) & 0xF]);
  }
  return text;
}

// The simulator's virtual clock in real use: microseconds since `start`. A steady clock does not
// jump back when the system time is set, as HostWrite requires of its times.
Micros NowUs(std::chrono::steady_clock::time_point start) {
  return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// One thread does everything. Each pass acts on the signal flags, moves due answer bytes from the
// simulator to `pending`, writes what the terminal takes, then sleeps until input, a signal or the
// next due time. Input goes to the simulator stamped with its time of reading. Returns 0 after a
// stop signal; a failed setup or poll throws, and main reports it.
int Serve(const Options& o) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The far end can be opened only after it has been granted and unlocked.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  // ptsname returns a static buffer, so the name is copied at once.
  const std::string tty = ptsname(master);
  // Keep the terminal's far end open ourselves: a host may close and reopen the port (the
  // programmer does on a baud change), and without an open slave the master only reports
  // hang-ups.
  const int slave = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open " + tty + ": " + std::strerror(errno));
  termios tio{};
  // Raw mode passes bytes unchanged. Otherwise the terminal would echo, translate line ends and
  // act on control characters; 0x7F, the byte that the bootloader waits for, is the usual erase
  // character.
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  // Without this, a host that stops reading would block write() and with it the whole loop,
  // signals included.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  // Claimed before the line is printed, because the claim supplies the number, and held until
  // Serve returns.
  velta::sim::PortClaim claim(o.port_index, tty);
  std::printf("COM %d %s\n", velta::kFirstVirtualPortCom + claim.index(), tty.c_str());
  // Output to a pipe is buffered in blocks, so a parent process waiting for the first line would
  // not see it without the flush.
  std::fflush(stdout);

  auto sim = std::make_unique<velta::sim::TargetSim>(o.chip, o.line, o.faults);
  velta::sim::ChipModel board_chip = o.chip;  // the board on the line now
  int boards = 1;
  bool away = false;  // between boards: nothing answers
  Micros back_at = 0;
  // Answers are timed to the microsecond; the default 50 us timer slack would add to each.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  // Time 0 of the model. It is not restarted when a board is swapped.
  const auto start = std::chrono::steady_clock::now();
  std::string pending;       // answer bytes due but not yet taken by the terminal
  uint64_t late_max_us = 0;  // how far behind the model the writes ran
  uint64_t late_total_us = 0;
  uint64_t late_count = 0;

  // Holds `sim` by reference, so it reports the board on the line now. The simulator's counters
  // therefore begin again with each board, while the board count and the lateness figures cover
  // the whole run.
  auto snapshot = [&] {
    WriteFileAtomically(o.dump_path, sim->Flash());
    std::string stats = sim->StatsText();
    stats += "boards=" + std::to_string(boards) + "\n";
    stats += "late_max_us=" + std::to_string(late_max_us) + "\n";
    stats += "late_mean_us=" + std::to_string(late_count ? late_total_us / late_count : 0) + "\n";
    stats += "uid=" + UidText(board_chip) + "\n";
    WriteFileAtomically(o.stats_path, stats);
  };

  // The signals stay blocked except inside ppoll, which swaps the masks atomically. A SIGTERM that
  // comes just after the loop has tested g_stop is thus kept pending and ends the wait at once,
  // instead of being noticed only after the timeout.
  sigset_t blocked, during_wait;
  sigemptyset(&blocked);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&blocked, s);
  sigprocmask(SIG_BLOCK, &blocked, &during_wait);
  // The saved mask may already block these signals if the parent process did, so they are removed
  // from it explicitly.
  sigdelset(&during_wait, SIGINT);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGHUP);
  sigdelset(&during_wait, SIGUSR1);
  sigdelset(&during_wait, SIGUSR2);

  std::vector<uint8_t> buffer(4096);
  while (!g_stop) {
    if (g_snapshot) {
      g_snapshot = 0;
      snapshot();
    }
    Micros now = NowUs(start);
    if (g_swap) {
      // A second SIGUSR2 while the board is away starts the wait again, and still only one new
      // board is counted.
      g_swap = 0;
      away = true;
      back_at = now + static_cast<Micros>(o.swap_ms * 1000);
      // Answer bytes that the terminal has not taken yet go away with the old board.
      pending.clear();
    }
    if (away && now >= back_at) {
      away = false;
      ++boards;
      // Starts from the original plan each time, so the seeds do not add up: the second board has
      // the given seed + 1, the third + 2.
      velta::sim::FaultPlan faults = o.faults;
      faults.seed += static_cast<uint64_t>(boards - 1);
      board_chip.initial_flash.clear();
      // Another board is another chip: it has its own unique ID.
      if (board_chip.unique_id.size() == 12) {
        // Derived from the previous ID and the board number, not drawn at random, so a run started
        // with a fixed ID gives the same sequence of boards again.
        board_chip.unique_id = velta::sim::RandomUniqueId(
            std::hash<std::string>{}(board_chip.unique_id) + static_cast<uint64_t>(boards));
      }
      sim = std::make_unique<velta::sim::TargetSim>(board_chip, o.line, faults);
    }
    // Hand over every answer byte whose time has come.
    while (auto due = away ? std::nullopt : sim->NextHostByteTime()) {
      // Bytes come in order of arrival, so the first one that is not due ends the search. The test
      // also keeps the unsigned subtraction below from wrapping.
      if (*due > now) break;
      // Reads one byte at its own due time, not all up to `now`, so that each byte's lateness is
      // measured by itself.
      const size_t n = sim->HostRead(*due, buffer.data(), 1);
      if (n == 0) break;
      const uint64_t late = now - *due;
      late_max_us = std::max(late_max_us, late);
      late_total_us += late;
      ++late_count;
      pending.push_back(static_cast<char>(buffer[0]));
    }
    if (!pending.empty()) {
      const ssize_t w = write(master, pending.data(), pending.size());
      // The terminal may take only a part, or nothing when it is full. The rest stays in order for
      // the next pass.
      if (w > 0) pending.erase(0, static_cast<size_t>(w));
    }

    // POLLOUT is asked for only with bytes waiting. A terminal with room is writable all the time,
    // and ppoll would return at once in every pass.
    pollfd pfd{master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    // Used when nothing is due; input and signals end the wait earlier.
    timespec timeout{1, 0};
    // While the board is away the next event is its return. A time already past gives a wait of 0.
    if (auto due = away ? std::optional<Micros>(back_at) : sim->NextHostByteTime()) {
      const Micros wait = *due > now ? *due - now : 0;
      // Seconds and nanoseconds, the latter below 1e9: 2500300 us becomes 2 s and 500300000 ns.
      timeout = {static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
    }
    const int r = ppoll(&pfd, 1, &timeout, &during_wait);
    if (r < 0) {
      // A handler has run; go back to the top, where its flag is looked at.
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
    if (r > 0 && (pfd.revents & POLLIN)) {
      const ssize_t n = read(master, buffer.data(), buffer.size());
      if (n > 0) {
        // Read again because `now` dates from before the wait. All bytes of one read get the same
        // time, and the line model spaces them by their wire time.
        const Micros at = NowUs(start);
        // Bytes sent while no board is there are lost.
        for (ssize_t i = 0; i < n && !away; ++i) sim->HostWrite(buffer[static_cast<size_t>(i)], at);
      }
    } else if (r > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
      // Nobody on the far end (should not happen while we hold it): do not spin.
      usleep(10000);
    }
  }
  // Written after the loop, so the files show the final state of the board.
  snapshot();
  close(slave);
  close(master);
  return 0;
}

}  // namespace

// Exit status: 0 after a normal stop or an answered --help or --version, 2 for a wrong command
// line, 1 for a failure while serving or when the help or version text could not be written.
int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const InfoAnswered&) {
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", kProgram, e.what(), kProgram);
    return 2;
  } catch (const BadOption& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 2;
  }
  // The handlers are in place before Serve sets up the port, since the default action of SIGUSR1
  // and SIGUSR2 would end the process. A signal during setup stays noted in its flag until the
  // loop begins.
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);
  struct sigaction snap {};
  snap.sa_handler = OnSnapshot;
  sigaction(SIGUSR1, &snap, nullptr);
  struct sigaction swap {};
  swap.sa_handler = OnSwap;
  sigaction(SIGUSR2, &swap, nullptr);
  // Writing to a closed pipe then fails with an error instead of ending the process before the
  // final snapshot.
  signal(SIGPIPE, SIG_IGN);
  try {
    return Serve(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}
