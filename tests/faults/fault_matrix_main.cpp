// velta-fault-matrix: runs the fault matrix at a chosen size and prints it as a markdown table.
//
//   velta-fault-matrix [--seeds N] [--chips 0410,0460] [--srec FILE | --container FILE |
//                      --embedded] [--write-bytes 64,256] [--limit SECONDS] [--out FILE]
//                      [--classes TEXT,TEXT]
//
// --seeds: runs per fault class (default 200); --chips: the chips the runs alternate between;
// the image programmed is a representative one of about 3 KiB unless --srec names an S-record
// file, --container a compressed image container, or --embedded asks for the firmware image the
// program carries; --write-bytes: one table per write size, 64 (each 64-byte record alone, as
// the window writes) and 256 (64-byte records joined into 256-byte writes, as velta-cli
// --record-size 256 does); --limit:
// simulated seconds a run may take before it counts as still working (default 600: a run on a
// line with 0.2 % of its bytes damaged takes minutes, each lost byte waiting out a period); --out:
// also write the table to FILE; --classes: only the fault classes whose names contain one of
// the texts (the fault-free baseline always runs). Exits 1 when any run showed "Done" with other flash contents.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fault_matrix.h"

int main(int argc, char** argv) {
  int seeds = 200;
  std::vector<std::string> chips = {"0410", "0460"};
  std::vector<uint32_t> write_sizes = {64, 256};
  std::string srec_path, container_path, out_path;
  std::vector<velta::faults::FaultClass> classes;
  velta::faults::RunOptions options;
  options.limit_us = 600'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seeds" && has_value) {
      seeds = std::atoi(argv[++i]);
    } else if (arg == "--chips" && has_value) {
      chips.clear();
      std::stringstream list(argv[++i]);
      for (std::string id; std::getline(list, id, ',');) chips.push_back(id);
    } else if (arg == "--write-bytes" && has_value) {
      write_sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) {
        const unsigned long size = std::strtoul(n.c_str(), nullptr, 10);
        if (size != 64 && size != 256) {
          std::cerr << "--write-bytes takes 64 and 256\n";
          return 2;
        }
        write_sizes.push_back(static_cast<uint32_t>(size));
      }
    } else if (arg == "--srec" && has_value) {
      srec_path = argv[++i];
    } else if (arg == "--container" && has_value) {
      container_path = argv[++i];
    } else if (arg == "--embedded") {
      container_path = VELTA_EMBEDDED_IMAGE;
    } else if (arg == "--limit" && has_value) {
      options.limit_us = static_cast<velta::sim::Micros>(std::atof(argv[++i]) * 1e6);
    } else if (arg == "--classes" && has_value) {
      std::stringstream list(argv[++i]);
      for (std::string text; std::getline(list, text, ',');) {
        bool found = false;
        for (const auto c : velta::faults::AllFaultClasses()) {
          if (velta::faults::FaultClassName(c).find(text) == std::string::npos) continue;
          if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
          found = true;
        }
        if (!found) {
          std::cerr << "--classes: no fault class named like '" << text << "'\n";
          return 2;
        }
      }
    } else if (arg == "--out" && has_value) {
      out_path = argv[++i];
    } else {
      std::cerr << "usage: velta-fault-matrix [--seeds N] [--chips ID,ID] [--srec FILE |"
                   " --container FILE | --embedded] [--write-bytes 64,256] [--limit SECONDS]"
                   " [--out FILE] [--classes TEXT,TEXT]\n";
      return 2;
    }
  }
  if (seeds <= 0 || chips.empty() || write_sizes.empty()) {
    std::cerr << "need at least one seed, one chip and one write size\n";
    return 2;
  }

  velta::faults::Image image;
  const std::string& path = srec_path.empty() ? container_path : srec_path;
  if (path.empty()) {
    image = velta::faults::RepresentativeImage();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << path << "\n";
      return 2;
    }
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    image = srec_path.empty() ? velta::faults::ImageFromContainer(bytes)
                              : velta::faults::ImageFromText(bytes);
  }
  if (image.records.empty()) {
    std::cerr << "the image holds no records\n";
    return 2;
  }

  std::string chip_list;
  for (const auto& id : chips) chip_list += (chip_list.empty() ? "" : ", ") + id;
  std::ostringstream text;
  int false_done = 0;
  for (const uint32_t size : write_sizes) {
    options.write_bytes = size;
    const auto started = std::chrono::steady_clock::now();
    const auto tallies = velta::faults::RunMatrix(image, seeds, chips, options, classes);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ostringstream table;
    table << "Fault matrix, " << size << "-byte writes"
          << (size > 128 ? " (64-byte records joined)" : "") << ": " << seeds
          << " runs per class, chips " << chip_list << ", " << image.records.size()
          << " records of 64 bytes (" << image.written.size() << " bytes), "
          << options.limit_us / 1e6 << " s simulated limit per run; " << wall << " s wall time.\n\n"
          << velta::faults::MarkdownTable(tallies) << "\n";
    // How the runs that ended in "Error" ended, outside the stuck cell (which must).
    for (const auto& t : tallies) {
      if (t.fault == velta::faults::FaultClass::kStuckCell) continue;
      for (const auto& [detail, n] : t.error_details) {
        table << "- " << velta::faults::FaultClassName(t.fault) << ": Error (" << detail << ") x"
              << n << "\n";
      }
    }
    table << "\n";
    std::cout << table.str() << std::flush;
    text << table.str();
    for (const auto& t : tallies) false_done += t.false_done;
  }
  if (!out_path.empty()) std::ofstream(out_path) << text.str();
  return false_done == 0 ? 0 : 1;
}
