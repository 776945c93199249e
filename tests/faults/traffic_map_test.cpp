// The map of a clean run's traffic by frame part, faults aimed with it, and the percentile the
// line-rate table reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fault_matrix.h"

namespace velta::faults {
namespace {

const Image& TheImage() {
  static const Image image = RepresentativeImage();
  return image;
}

size_t Count(const std::vector<std::pair<std::string, std::vector<uint64_t>>>& parts,
             const std::string& name) {
  for (const auto& [part, indices] : parts) {
    if (part == name) return indices.size();
  }
  return 0;
}

// One byte damaged or lost in each part of a write or read-back frame, either way, aimed with
// the map of a clean run (which must read as frames): the run ends "Done" by itself.
TEST(TrafficMap, AByteDamagedInAnyPartOfAFrameEndsDone) {
  for (const uint32_t size : {64u, 256u}) {
    SCOPED_TRACE(size);
    RunOptions options;
    options.write_bytes = size;
    options.limit_us = 60'000'000;
    const std::vector<CostRow> rows = RunCostTable(TheImage(), 1, options);
    ASSERT_FALSE(rows.empty());
    for (const CostRow& r : rows) {
      SCOPED_TRACE(r.towards + " " + r.part + " " + r.damage);
      EXPECT_EQ(r.runs, 1);
      // A single damaged byte anywhere in a write or read-back never gives a false "Done", and
      // the run ends by itself.
      EXPECT_EQ(r.false_done, 0);
      EXPECT_EQ(r.done_equal, 1);
    }
  }
}

// A hand-made exchange: sync, Get ID, one write and its read-back.
TEST(TrafficMap, ReadsFramesOfBothDirections) {
  const std::string to_target = std::string("\x7F", 1) +      // sync
                                std::string("\x02\xFD", 2) +  // Get ID
                                std::string("\x31\xCE", 2) +  // Write Memory
                                std::string("\x08\x00\x00\x00\x08", 5) +
                                std::string("\x01\xAA\xBB\x10", 4) +  // 2 bytes, checksum
                                std::string("\x11\xEE", 2) +          // Read Memory
                                std::string("\x08\x00\x00\x00\x08", 5) + std::string("\x01\xFE", 2);
  const std::string to_host = std::string("\x79", 1) +                  // sync
                              std::string("\x79\x01\x04\x10\x79", 5) +  // Get ID
                              std::string("\x79\x79\x79", 3) +          // write
                              std::string("\x79\x79\x79\xAA\xBB", 5);   // read
  const TrafficMap map = MapTraffic(to_target, to_host);
  const std::map<std::string, size_t> chip = {{"sync byte", 1},
                                              {"Write Memory: command byte", 1},
                                              {"Write Memory: address byte", 4},
                                              {"Write Memory: address checksum", 1},
                                              {"Write Memory: count byte", 1},
                                              {"Write Memory: data byte", 2},
                                              {"Write Memory: checksum", 1},
                                              {"Read Memory: count byte", 1},
                                              {"Read Memory: count complement", 1}};
  for (const auto& [part, n] : chip) EXPECT_EQ(Count(map.to_target, part), n) << part;
  EXPECT_EQ(Count(map.to_host, "Read Memory: read-back byte"), 2u);
  EXPECT_EQ(Count(map.to_host, "Get/Get ID reply"), 3u);
  EXPECT_EQ(Count(map.to_host, "Write Memory: ACK of the data"), 1u);
  ASSERT_EQ(map.write_commands.size(), 1u);
  EXPECT_EQ(map.write_commands[0], 2u);      // the second command of the run
  EXPECT_EQ(map.write_command_acks[0], 7u);  // after the sync's ACK and Get ID's five bytes

  // A byte where an ACK belongs, or a frame cut short, is not a clean run.
  std::string bad_host = to_host;
  bad_host[7] = '\x1F';
  EXPECT_THROW(MapTraffic(to_target, bad_host), std::runtime_error);
  EXPECT_THROW(MapTraffic(to_target.substr(0, to_target.size() - 1), to_host), std::runtime_error);
}

TEST(TrafficMap, PercentileIsTheNearestRank) {
  EXPECT_FALSE(Percentile({}, 0.5));
  EXPECT_EQ(Percentile({3.0}, 0.95), 3.0);
  EXPECT_EQ(Percentile({4.0, 1.0, 3.0, 2.0}, 0.5), 2.0);
  EXPECT_EQ(Percentile({5.0, 1.0, 4.0, 2.0, 3.0}, 0.5), 3.0);
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(Percentile(hundred, 0.95), 95.0);
  EXPECT_EQ(Percentile(hundred, 1.0), 100.0);
}

}  // namespace
}  // namespace velta::faults
