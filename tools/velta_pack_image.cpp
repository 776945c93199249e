// velta-pack-image: packs a firmware file into the image container the programmer embeds,
// and shows what a container or firmware holds.
//
//   velta-pack-image [--base ADDR] FIRMWARE OUT   pack FIRMWARE (S-records, Intel HEX, ELF, or
//                                                 a raw binary placed at ADDR) into OUT
//   velta-pack-image --extract CONTAINER          print the S-record text of a container
//   velta-pack-image --records [--base ADDR] FILE print the records the programmer writes
//   velta-pack-image --version                    print the version

#include <CLI/CLI.hpp>
#include <QSaveFile>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "address_text.h"
#include "chip_catalogue.h"
#include "embedded_image.h"
#include "firmware_reader.h"
#include "image_container.h"
#include "srec_file.h"
#include "velta_version.h"

namespace {

using namespace velta;

constexpr char kProgram[] = "velta-pack-image";

// A failure in a file or its content: main prints the message and ends with status 1. Neither this
// type nor TUsageError derives from std::exception, so main needs a handler for each.
struct TError {
  std::string message;
};

// Bad usage: exit status 2, with the message and a pointer to --help.
struct TUsageError {
  std::string message;
};

const char* const kDescription =
    "Packs a firmware file into the image container the programmer embeds, and shows what a\n"
    "container or firmware holds.\n"
    "  velta-pack-image [--base ADDR] FIRMWARE OUT    pack FIRMWARE into OUT\n"
    "  velta-pack-image --extract CONTAINER           print the S-record text of a container\n"
    "  velta-pack-image --records [--base ADDR] FILE  print the records the programmer writes";

const char* const kNotes =
    "FIRMWARE is an S-record file (S1/S2/S3), an Intel HEX file, a 32-bit ARM ELF\n"
    "executable (loaded at its segments' physical addresses), or a raw binary placed at\n"
    "--base ADDR (0x-prefixed hex or decimal; 0x08000000 for a name ending in .bin).\n"
    "\n"
    "Exit status: 0 done, 1 a file that cannot be read, parsed or written, 2 bad usage.";

// Tells a container by its first four bytes alone. A true result does not mean that the rest is
// valid; ContainerText finds that out from the layout and the decompression.
bool IsContainer(const std::string& content) {
  return content.size() >= 4 && content.compare(0, 4, "\x0A\x51\xE5\xC0") == 0;
}

std::string ContainerText(const std::string& path, const std::string& content) {
  const std::optional<TContainerLayout> layout = ReadContainerLayout(content, kAlgorithmLzms);
  if (!layout) throw TError{path + ": not a valid image container"};
  // A container may hold a text of zero bytes. Returning here lets an empty result below mean only
  // that decompression failed.
  if (layout->text_size == 0) return {};
  const std::string text = DecompressData(content, kImageAlgorithm);
  if (text.empty()) throw TError{path + ": image container does not decompress"};
  return text;
}

// Brings a firmware file to S3 text, the form that packing and --records share. An empty base
// means that --base was not given.
std::string FirmwareText(const std::string& path, const std::string& content,
                         std::optional<uint32_t> base) {
  return ToS3Text(ReadFirmwareContent(path, content, base, LargestFlashSize()));
}

// Writes a temporary file next to the target and renames it over the target, so a failed run
// leaves no partial file.
void WriteAtomically(const std::string& path, const std::string& data) {
  QSaveFile file(QString::fromStdString(path));
  // The conditions run in order and stop at the first failure: open, a write of the full length,
  // then commit, which does the rename. Without a successful commit the target keeps its former
  // content, because QSaveFile discards its temporary file when destroyed.
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(data.data(), static_cast<qint64>(data.size())) !=
          static_cast<qint64>(data.size()) ||
      !file.commit()) {
    throw TError{path + ": " + file.errorString().toStdString()};
  }
}

// Parses the arguments, settles the mode, then reads the one input file and acts on it. It returns
// 0 when done, also after printing the help or the version; failures leave as exceptions, which
// main turns into an exit status.
int Run(int argc, char** argv) {
  enum class Mode { kPack, kExtract, kRecords } mode = Mode::kPack;
  std::optional<uint32_t> base;
  std::vector<std::string> files;
  bool extract = false;
  bool records = false;
  bool version = false;

  CLI::App app(kDescription, kProgram);
  app.set_help_flag("-h,--help", "this text");
  app.footer(kNotes);
  app.add_flag("--version", version, "print the version and exit");
  CLI::Option* extract_flag =
      app.add_flag("--extract", extract, "print the S-record text of the CONTAINER given");
  CLI::Option* records_flag = app.add_flag(
      "--records", records, "print the S3 records the programmer writes for the FILE given");
  // The parser refuses the two flags together, so at most one of the assignments to mode below
  // takes effect.
  records_flag->excludes(extract_flag);
  app.add_option_function<std::string>(
         "--base",
         [&base](const std::string& text) {
           AddressTextError why{};
           base = ParseAddressText(text, &why);
           if (!base) {
             // Thrown from within app.parse. It is not a CLI::ParseError, so it passes both catch
             // clauses below and reaches main with its own wording.
             throw TUsageError{"bad value for --base: '" + text + "'" +
                               (why == AddressTextError::kTooLarge ? " (above 0xFFFFFFFF)" : "")};
           }
         },
         "read the firmware as a raw binary that starts at ADDR\n"
         "(an ELF, Intel HEX or S-record file is refused)")
      ->type_name("ADDR")
      ->excludes(extract_flag);
  // Collects however many words are given; their count is checked after parsing, since it depends
  // on the mode.
  app.add_option("FILE", files, "FIRMWARE OUT, CONTAINER or FILE, as the mode needs")
      ->type_name("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it has to be caught first, or --help would end as
    // bad usage.
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    throw TUsageError{e.what()};
  }
  // Answered before the files are counted, so --version needs none; a parse error elsewhere on the
  // command line still comes first.
  if (version) {
    std::cout << kProgram << ' ' << kVersion << '\n';
    return 0;
  }
  if (extract) mode = Mode::kExtract;
  if (records) mode = Mode::kRecords;
  const size_t wanted = mode == Mode::kPack ? 2 : 1;
  // The uses of files[0] and files[1] below rely on this check.
  if (files.size() != wanted) {
    throw TUsageError{mode == Mode::kPack
                          ? "give FIRMWARE and OUT"
                          : std::string(extract ? "--extract" : "--records") + " takes one file"};
  }

  const std::string content = ReadInputFile(files[0]);
  switch (mode) {
    case Mode::kPack: {
      const std::string text = FirmwareText(files[0], content, base);
      // The limit applies to the S3 text before packing, not to the size of the firmware file or
      // of the finished container.
      if (text.size() > kContainerMaxTextSize) throw TError{files[0] + ": image too large"};
      WriteAtomically(files[1], PackContainer(text));
      return 0;
    }
    case Mode::kExtract:
      std::cout << ContainerText(files[0], content);
      return 0;
    case Mode::kRecords: {
      // With --base the container check is skipped, and the content goes to the firmware reader
      // whatever its first bytes are.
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
      // The lines printed are cut anew from the loaded store at kImageRecordSize, so they need not
      // match the lines of text.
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
    const int status = Run(argc, argv);
    // Output is buffered, so a full disk may show only at the flush. Without the test after it, a
    // truncated listing would still end with status 0.
    std::cout.flush();
    if (!std::cout) {
      std::cerr << kProgram << ": write error on standard output\n";
      return 1;
    }
    return status;
  } catch (const TUsageError& e) {
    std::cerr << kProgram << ": " << e.message << " (see " << kProgram << " --help)\n";
    return 2;
  } catch (const TError& e) {
    // This handler and the next one fall through to the return of 1 at the end.
    std::cerr << kProgram << ": " << e.message << '\n';
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << '\n';
  }
  return 1;
}
