// How long loading the firmware image takes (decompress, parse into pages, cut into records)
// and how much memory it needs, for the built-in image and generated 1, 4 and 8 MiB firmware.
//
//   velta-bench-image [--table] [--runs N]   measure every image, print a Markdown table
//   velta-bench-image --load FILE --runs N   (internal) measure one container in this process
//
// Each image is measured in a process of its own, so that its peak memory (maximum resident
// set) is its own; the figure given is the growth over the process's size before loading.

#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "embedded_image.h"
#include "embedded_resource.h"
#include "firmware_reader.h"
#include "image_container.h"
#include "srec_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Linux gives ru_maxrss in kilobytes. It is a high-water mark and does not fall when memory is
// freed, so only a difference between two calls says anything about a load.
long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its own copy to sort, so the caller's order stays. An even count yields the upper of the
// two middle values: of 4 values, index 2. The list must not be empty; --runs accepts only
// positive numbers.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Firmware-like bytes: a vector table, then code made of a few hundred recurring 16-bit words
// (as compiled code repeats its instruction patterns), with the odd erased gap.
std::string GeneratedFirmware(size_t size, unsigned seed) {
  // A fixed seed gives the same words and gaps on each run, so the figures of two runs compare the
  // same firmware.
  std::mt19937 rng(seed);
  std::vector<uint16_t> words(600);
  for (uint16_t& w : words) w = static_cast<uint16_t>(rng());
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    if (rng() % 4096 == 0) {
      // About one draw in 4096 opens a gap of 256 to 1279 bytes, cut to the space left so that the
      // result is exactly `size` bytes long.
      bytes.append(std::min<size_t>(256 + rng() % 1024, size - bytes.size()), '\xFF');
      continue;
    }
    const uint16_t w = words[rng() % words.size()];
    bytes.push_back(static_cast<char>(w & 0xFF));
    // Words go in low byte first; an odd size drops the high byte of the last one.
    if (bytes.size() < size) bytes.push_back(static_cast<char>(w >> 8));
  }
  return bytes;
}

int LoadOne(const std::string& path, int runs) {
  std::ifstream file(path, std::ios::binary);
  const std::string container((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
  // Taken once the container is in memory, so that reading the file does not count as growth
  // caused by the load.
  const long base_kb = MaxRssKb();
  std::vector<double> total, decompress, parse, cut;
  size_t records_count = 0, pages = 0, text_size = 0;
  for (int run = 0; run < runs; ++run) {
    // The same steps as LoadImageRecords, timed one by one.
    velta::TSrecFile store;
    // A fresh store and list for each run, so that no run profits from memory the previous one
    // reserved. They are destroyed after t3, outside the timed span.
    std::vector<std::string> records;
    const auto t0 = Clock::now();
    const std::string text = velta::DecompressData(container, velta::kImageAlgorithm);
    const auto t1 = Clock::now();
    store.Clear();
    store.LoadFromText(text);
    const auto t2 = Clock::now();
    records.clear();
    store.SaveToLines(records, velta::kImageRecordSize);
    const auto t3 = Clock::now();
    decompress.push_back(Microseconds(t1 - t0));
    parse.push_back(Microseconds(t2 - t1));
    cut.push_back(Microseconds(t3 - t2));
    // Measured from t0 to t3 rather than summed. The four medians are picked separately and may
    // come from different runs, so the printed steps need not add up to the printed total.
    total.push_back(Microseconds(t3 - t0));
    records_count = records.size();
    pages = store.Pages().size();
    text_size = text.size();
  }
  // This line is the whole protocol between the measuring process and Table: eight fields, times
  // in microseconds, memory in kilobytes. Their order and types must match the sscanf there.
  std::printf("%.0f %.0f %.0f %.0f %zu %zu %zu %ld\n", Median(total), Median(decompress),
              Median(parse), Median(cut), records_count, pages, text_size, MaxRssKb() - base_kb);
  return 0;
}

struct Image {
  std::string name;
  std::string path;
  size_t firmware_bytes;
  size_t container_bytes;
};

int Table(const char* self, int runs) {
  // The process ID in the name keeps two benchmarks running at once out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velta-bench-image-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Image> images;

  const std::string builtin = velta::ReadResource("progkz_dat");
  {
    velta::TSrecFile store;
    std::vector<std::string> records;
    velta::LoadImageRecords(builtin, store, records);
    size_t bytes = 0;
    // 14 is what an S3 record spends around its data: 2 characters of type, 2 of count, 8 of
    // address and 2 of checksum. The rest is two hex digits per byte, so a 46-character record
    // holds (46 - 14) / 2 = 16 bytes. The subtraction is unsigned, so a record must have at least
    // 14 characters.
    for (const std::string& r : records) bytes += (r.size() - 14) / 2;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // another process opens it.
    std::ofstream((dir / "builtin").string(), std::ios::binary) << builtin;
    images.push_back({"built-in", (dir / "builtin").string(), bytes, builtin.size()});
  }
  for (size_t mib : {1, 4, 8}) {
    std::cerr << "velta-bench-image: packing a generated " << mib << " MiB firmware\n";
    velta::TMemoryImage firmware;
    // `mib << 20` turns MiB into bytes (4 gives 4194304), and the size doubles as the seed, so
    // each image has its own repeatable content.
    firmware.Write(0x08000000, GeneratedFirmware(mib << 20, static_cast<unsigned>(mib)));
    const std::string container = velta::PackContainer(velta::ToS3Text(firmware));
    const auto path = dir / ("gen" + std::to_string(mib));
    std::ofstream(path.string(), std::ios::binary) << container;
    images.push_back(
        {std::to_string(mib) + " MiB generated", path.string(), mib << 20, container.size()});
  }

  std::cout << "| Image | Firmware | S-record text | Container | Records | Load (median of " << runs
            << ") | decompress / parse / cut | Peak memory of the load |\n"
            << "|---|---|---|---|---|---|---|---|\n";
  double four = 0;
  double eight = 0;
  for (const Image& image : images) {
    const std::string command =
        std::string("'") + self + "' --load '" + image.path + "' --runs " + std::to_string(runs);
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    // The exit status is not looked at: a load that throws writes to standard error only, so it
    // leaves no line here and ends in the failure branch below.
    const bool read = pipe && std::fgets(line, sizeof line, pipe);
    if (pipe) pclose(pipe);
    double total = 0, decompress = 0, parse = 0, cut = 0;
    size_t records = 0, pages = 0, text = 0;
    long peak_kb = 0;
    if (!read || std::sscanf(line, "%lf %lf %lf %lf %zu %zu %zu %ld", &total, &decompress, &parse,
                             &cut, &records, &pages, &text, &peak_kb) != 8) {
      std::cerr << "velta-bench-image: measuring " << image.name << " failed\n";
      std::filesystem::remove_all(dir);
      return 1;
    }
    // rfind at position 0 is a starts-with test. It relies on the names given above, so renaming
    // the generated images would lose the ratio at the end.
    if (image.name.rfind("4 MiB", 0) == 0) four = total;
    if (image.name.rfind("8 MiB", 0) == 0) eight = total;
    char row[512];
    // Microseconds become milliseconds (12500 prints as 12.50 ms) and kilobytes become MiB, while
    // the text size is in decimal megabytes.
    std::snprintf(row, sizeof row,
                  "| %s | %zu bytes | %.1f MB | %zu bytes | %zu | %.2f ms | %.1f / %.1f / %.1f ms "
                  "| %.1f MiB |\n",
                  image.name.c_str(), image.firmware_bytes, text / 1e6, image.container_bytes,
                  records, total / 1000, decompress / 1000, parse / 1000, cut / 1000,
                  peak_kb / 1024.0);
    std::cout << row;
  }
  // The firmware doubles between the two, so a ratio near 2 means load time grows in proportion to
  // size. The check avoids dividing by zero.
  if (four > 0) std::printf("\n8 MiB / 4 MiB load time: %.2fx\n", eight / four);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string load;
  bool table = false;
  CLI::App app(
      "Times loading the built-in image and generated 1, 4 and 8 MiB firmware, each in a\n"
      "process of its own, and prints a Markdown table.",
      "velta-bench-image");
  app.add_flag("--table", table, "measure every image and print the table (the default)");
  app.add_option("--runs", runs, "loads per image (default 5)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("--load", load, "(internal) measure one container in this process")
      ->type_name("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as an exception too, with the success code; app.exit prints the text
    // and returns 0. Real usage errors return 2, and a failed measurement returns 1.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::cerr << "velta-bench-image: " << e.what() << " (see velta-bench-image --help)\n";
    return 2;
  }
  try {
    // Table starts this same program again with --load, which leads here; without it the process
    // acts as the parent and prints the table.
    if (!load.empty()) return LoadOne(load, runs);
    return Table(argv[0], runs);
  } catch (const std::exception& e) {
    std::cerr << "velta-bench-image: " << e.what() << '\n';
    return 1;
  }
}
