// velta-fault-matrix: runs the fault matrix at a chosen size and prints it as a markdown table
// (`velta-fault-matrix --help` for the options). The image programmed is a representative one
// of about 3 KiB unless --srec, --container or --embedded names another. --line-rates and
// --cost-table print the line-rate table or the cost of one damaged byte instead of the fault
// classes. Exits 1 when any run showed "Done" with other flash contents, 2 on bad usage.
#include <CLI/CLI.hpp>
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

namespace {

// The words of a comma-separated list.
std::vector<std::string> Split(const std::string& text) {
  // Empty text gives no words at all, which the callers that insist on a value test for. A
  // trailing comma adds nothing ("64," gives one word), but an empty stretch between commas comes
  // back as an empty word ("a,,b" gives three).
  std::vector<std::string> words;
  std::stringstream list(text);
  for (std::string word; std::getline(list, word, ',');) words.push_back(word);
  return words;
}

}  // namespace

// Parsing fills the locals through the option callbacks; then one image is chosen, and each timing
// is combined with each write size to print one table per pair. The false "Done" counts of all
// tables run together into the exit status.
int main(int argc, char** argv) {
  int seeds = 200;
  std::vector<std::string> chips = {"0410", "0460"};
  std::vector<uint32_t> write_sizes = {64, 256};
  std::string srec_path, container_path, out_path;
  std::vector<velta::faults::FaultClass> classes;
  velta::faults::RunOptions options;
  // Replaces the 120 s default of RunOptions and has to agree with the default of 600 that the
  // --limit help text states.
  options.limit_us = 600'000'000;
  bool embedded = false;
  std::vector<double> line_rates;
  bool cost_table = false;

  CLI::App app("Runs the fault matrix at a chosen size and prints it as a markdown table.",
               "velta-fault-matrix");
  app.footer(
      "Exit status: 0 no run showed \"Done\" with other flash contents, 1 one did, 2 bad "
      "usage.");
  // CLI11 copies these defaults into an option when it is added, so this has to come before the
  // options below. With TakeLast, "--seeds 5 --seeds 10" runs 10 instead of being refused.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--seeds", seeds,
                 "runs per fault class, line rate or cost-table row (default 200)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option_function<std::string>(
         "--chips",
         [&chips](const std::string& v) {
           chips = Split(v);
           if (chips.empty()) throw CLI::ValidationError("--chips", "no chip named");
         },
         "the chips the runs alternate between (default 0410,0460)")
      ->type_name("ID,ID");
  CLI::Option* srec = app.add_option("--srec", srec_path, "program this S-record file")
                          ->check(CLI::ExistingFile)
                          ->type_name("FILE");
  CLI::Option* container =
      app.add_option("--container", container_path, "program this compressed image container")
          ->check(CLI::ExistingFile)
          ->type_name("FILE");
  CLI::Option* built_in =
      app.add_flag("--embedded", embedded, "program the firmware image the program carries");
  // CLI11 records an exclusion on both options, so these two statements cover all three pairs. The
  // choice of path after parsing relies on it: at most one image source is ever set.
  srec->excludes(container)->excludes(built_in);
  container->excludes(built_in);
  app.add_option_function<std::string>(
         "--write-bytes",
         [&write_sizes](const std::string& v) {
           // The list given replaces the default pair instead of adding to it. Its order is the
           // order of the tables, and a size named twice is run twice.
           write_sizes.clear();
           for (const std::string& n : Split(v)) {
             if (n != "64" && n != "256") {
               throw CLI::ValidationError("--write-bytes", "takes 64 and 256, not '" + n + "'");
             }
             // The check above leaves only two possible texts, so anything that is not "64" is 256
             // here. Another size needs both places changed, and the help text too.
             write_sizes.push_back(n == "64" ? 64u : 256u);
           }
           if (write_sizes.empty()) throw CLI::ValidationError("--write-bytes", "no size given");
         },
         "one table per write size: 64 (each 64-byte record alone, as\n"
         "the window writes) and 256 (64-byte records joined into\n"
         "256-byte writes, as velta-cli --record-size 256 does)")
      ->type_name("64,256");
  app.add_option_function<double>(
         "--limit",
         [&options](double seconds) {
           // Seconds become simulated microseconds: the smallest value allowed, 0.001, gives 1000.
           options.limit_us = static_cast<velta::sim::Micros>(seconds * 1e6);
         },
         "simulated seconds a run may take before it counts as still\n"
         "working (default 600)")
      ->check(CLI::Range(0.001, 1e6))
      ->type_name("SECONDS");
  app.add_option("--out", out_path, "also write the table to FILE")->type_name("FILE");
  app.add_option_function<std::string>(
         "--classes",
         [&classes](const std::string& v) {
           // Each text is matched as a part of the class names, so one text can select several
           // classes. A text that matches none has to be an error: an empty `classes` means every
           // class to RunMatrix, and a typing mistake would otherwise start the full matrix.
           for (const std::string& text : Split(v)) {
             bool found = false;
             for (const auto c : velta::faults::AllFaultClasses()) {
               if (velta::faults::FaultClassName(c).find(text) == std::string::npos) continue;
               // Two texts can match the same class; it is still listed once.
               if (std::find(classes.begin(), classes.end(), c) == classes.end())
                 classes.push_back(c);
               found = true;
             }
             if (!found) {
               throw CLI::ValidationError("--classes", "no fault class named like '" + text + "'");
             }
           }
         },
         "only the fault classes whose names contain one of the texts\n"
         "(the fault-free baseline always runs)")
      ->type_name("TEXT,TEXT");
  CLI::Option* rates = app.add_option_function<std::string>(
      "--line-rates",
      [&line_rates](const std::string& v) {
        line_rates.clear();
        for (const std::string& text : Split(v)) {
          double percent = 0;
          size_t used = 0;
          // std::stod throws on text that does not start with a number or is out of range. Setting
          // `used` to 0 sends both cases to the same error message as a bad value.
          try {
            percent = std::stod(text, &used);
          } catch (const std::exception&) {
            used = 0;
          }
          // std::stod stops at the first character it cannot use, so "0.1x" gives 0.1 with `used`
          // 3 against a size of 4 and is refused. The range is written as a negated "inside" test
          // so that "nan", for which every comparison is false, is refused as well.
          if (used == 0 || used != text.size() || !(percent > 0 && percent <= 50)) {
            throw CLI::ValidationError(
                "--line-rates", "takes percentages above 0 and up to 50, not '" + text + "'");
          }
          // The runs take a fraction, not a percentage: 0.1 becomes 0.001.
          line_rates.push_back(percent / 100);
        }
        // An empty list must not get through: the main loop takes empty `line_rates` to mean that
        // the option was not given, and would run the fault classes instead.
        if (line_rates.empty()) throw CLI::ValidationError("--line-rates", "no rate given");
      },
      "instead of the fault classes: runs on lines that damage these\n"
      "percentages of the bytes each way (half lost, half with a bit\n"
      "flipped), as ratios to a clean run, e.g. 0.01,0.05,0.1,0.2");
  rates->type_name("PERCENT,PERCENT");
  CLI::Option* cost =
      app.add_flag("--cost-table", cost_table,
                   "instead of the fault classes: one damaged byte aimed at each part\n"
                   "of the Write and Read Memory frames (--seeds runs each, chip\n"
                   "0410), and what it costs over a clean run");
  // The main loop tests for the cost table first, so with both given the line rates would be
  // dropped without a word.
  rates->excludes(cost);
  // One entry to start with, so that the loop over timings runs once when --timing is not given.
  std::vector<velta::faults::RunOptions::Timing> timings = {velta::faults::TimingColumn("none")};
  std::string timing_names;
  for (const auto& t : velta::faults::TimingColumns())
    timing_names += (timing_names.empty() ? "" : ", ") + t.name;
  app.add_option_function<std::string>(
         "--timing",
         [&timings](const std::string& v) {
           timings.clear();
           for (const std::string& name : Split(v)) {
             if (name == "every") {
               // "every" overwrites the names gathered before it, while names after it are
               // appended: "jitter,every" runs jitter once, "every,jitter" twice.
               timings = velta::faults::TimingColumns();
               continue;
             }
             // The parse call in main catches only CLI::ParseError. An unknown name is therefore
             // turned into a ValidationError, which is one, and ends in the usage message and
             // status 2.
             try {
               timings.push_back(velta::faults::TimingColumn(name));
             } catch (const std::invalid_argument& e) {
               throw CLI::ValidationError("--timing", e.what());
             }
           }
           if (timings.empty()) throw CLI::ValidationError("--timing", "no timing named");
         },
         "how late the line's answers come, one table per name: " + timing_names +
             ", or every (default none: the simulator's perfect clock)")
      ->type_name("NAME,NAME");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as an exception too, with the Success code; app.exit prints the help
    // and returns 0. Every other parse error becomes 2, which keeps 1 free for a false "Done".
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::cerr << "velta-fault-matrix: " << e.what() << " (see velta-fault-matrix --help)\n";
    return 2;
  }
  // From here on the built-in image is a container file like one named with --container, read from
  // this path at run time.
  if (embedded) container_path = VELTA_EMBEDDED_IMAGE;

  velta::faults::Image image;
  // The S-record path wins when set; otherwise this is the container path, empty when no source
  // was named, which selects the representative image.
  const std::string& path = srec_path.empty() ? container_path : srec_path;
  if (path.empty()) {
    image = velta::faults::RepresentativeImage();
  } else {
    // Binary mode keeps the compressed bytes of a container as they are on platforms that
    // translate line ends.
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
  for (const auto& timing : timings) {
    options.timing = timing;
    const std::string timing_text = "timing " + timing.name + ", ";
    for (const uint32_t size : write_sizes) {
      options.write_bytes = size;
      // Either option replaces the fault matrix for the pair at hand, and `classes` plays no part
      // in this branch.
      if (!line_rates.empty() || cost_table) {
        const auto started = std::chrono::steady_clock::now();
        std::string body;
        if (cost_table) {
          const auto rows = velta::faults::RunCostTable(image, seeds, options);
          // Added here because the `continue` at the end of this branch skips the sum after the
          // matrix.
          for (const auto& r : rows) false_done += r.false_done;
          body = velta::faults::CostTable(rows);
        } else {
          const auto tallies =
              velta::faults::RunLineRates(image, seeds, chips, line_rates, options);
          for (const auto& t : tallies) false_done += t.false_done;
          body = velta::faults::LineRateTable(tallies);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::ostringstream table;
        // The 128 follows the rule of RunOptions::write_bytes, which joins records only above that
        // size: 64 gets no remark, 256 does.
        table << (cost_table ? "Cost of one damaged byte, " : "Line rates, ") << timing_text << size
              << "-byte writes" << (size > 128 ? " (64-byte records joined)" : "") << ": " << seeds
              << (cost_table ? " runs per row, chip 0410, "
                             : " runs per rate, chips " + chip_list + ", ")
              << image.records.size() << " records of 64 bytes (" << image.written.size()
              << " bytes), " << options.limit_us / 1e6 << " s simulated limit per run; " << wall
              << " s wall time.\n\n"
              << body << "\n";
        // Each table is flushed as soon as it is ready, so a long series shows its results as it
        // goes; `text` gathers the same tables for --out.
        std::cout << table.str() << std::flush;
        text << table.str();
        continue;
      }
      const auto started = std::chrono::steady_clock::now();
      const auto tallies = velta::faults::RunMatrix(image, seeds, chips, options, classes);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::ostringstream table;
      table << "Fault matrix, " << timing_text << size << "-byte writes"
            << (size > 128 ? " (64-byte records joined)" : "") << ": " << seeds
            << " runs per class, chips " << chip_list << ", " << image.records.size()
            << " records of 64 bytes (" << image.written.size() << " bytes), "
            << options.limit_us / 1e6 << " s simulated limit per run; " << wall
            << " s wall time.\n\n"
            << velta::faults::MarkdownTable(tallies) << "\n";
      // How the runs that ended in "Error" ended, outside the stuck cell (which must).
      for (const auto& t : tallies) {
        if (t.fault == velta::faults::FaultClass::kStuckCell) continue;
        // The details are already counted per class, so three runs that ended alike give one line
        // such as "Error (read-back mismatch) x3".
        for (const auto& [detail, n] : t.error_details) {
          table << "- " << velta::faults::FaultClassName(t.fault) << ": Error (" << detail << ") x"
                << n << "\n";
        }
      }
      table << "\n";
      std::cout << table.str() << std::flush;
      text << table.str();
      // The stuck cell is left out of the list above but not of this sum: a false "Done" there
      // sets the exit status as well.
      for (const auto& t : tallies) false_done += t.false_done;
    }
  }
  // Opened only after the last table, so a run that stops early with status 2 leaves an existing
  // file untouched. The temporary stream closes at the end of the statement.
  if (!out_path.empty()) std::ofstream(out_path) << text.str();
  // Runs that ended in "Error" or were still working do not change the status; they show only in
  // the tables.
  return false_done == 0 ? 0 : 1;
}
