// velta-pack-image: packs a firmware file into the image container the programmer embeds,
// and shows what a container or firmware holds.
//
//   velta-pack-image [--base ADDR] FIRMWARE OUT   pack FIRMWARE (S-records, Intel HEX, ELF, or
//                                                 a raw binary placed at ADDR) into OUT
//   velta-pack-image --extract CONTAINER          print the S-record text of a container
//   velta-pack-image --records [--base ADDR] FILE print the records the programmer writes
//   velta-pack-image --version                    print the version

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chip_catalogue.h"
#include "embedded_image.h"
#include "firmware_reader.h"
#include "image_container.h"
#include "srec_file.h"
#include "velta_version.h"

namespace {

using namespace velta;

constexpr char kProgram[] = "velta-pack-image";

struct TError {
  std::string message;
};

void Usage(std::ostream& out) {
  out << "usage: " << kProgram << " [--base ADDR] FIRMWARE OUT\n"
      << "       " << kProgram << " --extract CONTAINER\n"
      << "       " << kProgram << " --records [--base ADDR] FIRMWARE_OR_CONTAINER\n"
      << "       " << kProgram << " --version\n"
      << "FIRMWARE is an S-record file (S1/S2/S3), an Intel HEX file, a 32-bit ARM ELF\n"
      << "executable (loaded at its segments' physical addresses), or a raw binary placed at\n"
      << "--base ADDR (0x-prefixed hex or decimal; 0x08000000 for a name ending in .bin).\n";
}

bool IsContainer(const std::string& content) {
  return content.size() >= 4 && content.compare(0, 4, "\x0A\x51\xE5\xC0") == 0;
}

std::string ContainerText(const std::string& path, const std::string& content) {
  const std::optional<TContainerLayout> layout = ReadContainerLayout(content, kAlgorithmLzms);
  if (!layout) throw TError{path + ": not a valid image container"};
  if (layout->text_size == 0) return {};
  const std::string text = DecompressData(content, kImageAlgorithm);
  if (text.empty()) throw TError{path + ": image container does not decompress"};
  return text;
}

std::string FirmwareText(const std::string& path, const std::string& content,
                         std::optional<uint32_t> base) {
  return ToS3Text(ReadFirmwareContent(path, content, base, LargestFlashSize()));
}

uint32_t ParseAddress(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 8u : 10u) ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
          std::string::npos) {
    throw TError{"bad address '" + text + "'"};
  }
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (value > 0xFFFFFFFFull) throw TError{"bad address '" + text + "'"};
  return static_cast<uint32_t>(value);
}

// Writes next to the target and renames over it, so a failed run leaves no partial file.
void WriteAtomically(const std::string& path, const std::string& data) {
  const std::filesystem::path target(path);
  std::string pattern =
      (target.has_parent_path() ? target.parent_path() / target.filename() : target).string() +
      ".tmp-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw TError{path + ": " + std::strerror(errno)};
  // mkstemp makes the file private; give it the permissions a plain new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd);
      unlink(pattern.c_str());
      throw TError{path + ": " + std::strerror(saved)};
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || std::rename(pattern.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(pattern.c_str());
    throw TError{path + ": " + std::strerror(saved)};
  }
}

int Run(const std::vector<std::string>& args) {
  enum class Mode { kPack, kExtract, kRecords } mode = Mode::kPack;
  std::optional<uint32_t> base;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--extract") {
      mode = Mode::kExtract;
    } else if (arg == "--records") {
      mode = Mode::kRecords;
    } else if (arg == "--base") {
      if (i + 1 == args.size()) throw TError{"--base needs an address"};
      base = ParseAddress(args[++i]);
    } else if (arg == "-h" || arg == "--help") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--version") {
      std::cout << kProgram << ' ' << kVersion << '\n';
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw TError{"unknown option " + arg};
    } else {
      files.push_back(arg);
    }
  }
  const size_t wanted = mode == Mode::kPack ? 2 : 1;
  if (files.size() != wanted || (mode == Mode::kExtract && base)) {
    Usage(std::cerr);
    return 2;
  }

  const std::string content = ReadInputFile(files[0]);
  switch (mode) {
    case Mode::kPack: {
      const std::string text = FirmwareText(files[0], content, base);
      if (text.size() > kContainerMaxTextSize) throw TError{files[0] + ": image too large"};
      WriteAtomically(files[1], PackContainer(text));
      return 0;
    }
    case Mode::kExtract:
      std::cout << ContainerText(files[0], content);
      return 0;
    case Mode::kRecords: {
      const std::string text = !base && IsContainer(content)
                                   ? ContainerText(files[0], content)
                                   : FirmwareText(files[0], content, base);
      TSrecFile store;
      store.LoadFromText(text);
      // The programmer refuses a damaged image whole; so does this view of it.
      if (store.Damaged()) {
        throw TError{files[0] + ": packed text line " + std::to_string(store.DamagedLine()) + ": " +
                     store.DamageReason()};
      }
      std::vector<std::string> records;
      store.SaveToLines(records, kImageRecordSize);
      std::string out;
      for (const std::string& record : records) (out += record) += '\n';
      std::cout << out;
      return 0;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int status = Run(std::vector<std::string>(argv + 1, argv + argc));
    std::cout.flush();
    if (!std::cout) {
      std::cerr << kProgram << ": write error on standard output\n";
      return 1;
    }
    return status;
  } catch (const TError& e) {
    std::cerr << kProgram << ": " << e.message << '\n';
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << '\n';
  }
  return 1;
}
