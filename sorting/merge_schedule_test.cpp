#include "sorting/merge_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace linesort {
namespace {

// How many passes over its lines each run takes before the final merge,
// and how many bytes the merges copy, checking on the way that every
// merge reads 2 to fanIn runs that exist and that no run is read twice.
struct Outcome {
  std::size_t merges;
  std::uint64_t copied;
  std::size_t mostPasses;
  std::size_t runsLeft;
};

Outcome follow(const std::vector<std::uint64_t>& lengths, std::size_t fanIn) {
  const auto merges = scheduleMerges(lengths, fanIn);
  std::vector<std::uint64_t> length = lengths;
  std::vector<std::size_t> passes(lengths.size(), 0);
  std::vector<bool> read(lengths.size() + merges.size(), false);
  // The given runs each result stands for.
  std::vector<std::vector<std::size_t>> holds;
  for (std::size_t run = 0; run < lengths.size(); ++run)
    holds.push_back({run});
  Outcome outcome{merges.size(), 0, 0, lengths.size()};
  for (const std::vector<std::size_t>& merge : merges) {
    EXPECT_GE(merge.size(), 2U);
    EXPECT_LE(merge.size(), fanIn);
    std::uint64_t total = 0;
    std::vector<std::size_t> held;
    for (const std::size_t run : merge) {
      EXPECT_LT(run, length.size());
      if (run >= length.size())
        return outcome;
      EXPECT_FALSE(read[run]) << "run " << run << " is read twice";
      read[run] = true;
      total += length[run];
      for (const std::size_t given : holds[run]) {
        ++passes[given];
        held.push_back(given);
      }
    }
    length.push_back(total);
    holds.push_back(held);
    outcome.copied += total;
    outcome.runsLeft -= merge.size() - 1;
  }
  outcome.mostPasses = passes.empty() ? 0 : *std::max_element(passes.begin(), passes.end());
  return outcome;
}

TEST(MergeScheduleTest, MergesCopyAsLittleAsTheFanInAllows) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> lengths;
    std::size_t fanIn;
    std::size_t merges;
    std::uint64_t copied;
    std::size_t mostPasses;
  };
  const Case cases[] = {
      {"fewer runs than the fan-in", std::vector<std::uint64_t>(10, 7), 16, 0, 0, 0},
      {"as many runs as the fan-in", std::vector<std::uint64_t>(16, 7), 16, 0, 0, 0},
      // Two runs merged are enough; a whole pass would copy all 17.
      {"one run more than the fan-in", std::vector<std::uint64_t>(17, 1), 16, 1, 2, 1},
      {"a few more", std::vector<std::uint64_t>(40, 1), 31, 1, 10, 1},
      {"between one and two full merges", std::vector<std::uint64_t>(85, 1), 31, 2, 56, 1},
      // Pairwise, as a whole pass at a time would copy 600.
      {"a fan-in of two", std::vector<std::uint64_t>(100, 1), 2, 98, 572, 6},
      {"the least memory's fan-in, 1,000 runs", std::vector<std::uint64_t>(1000, 1), 29, 35, 1165,
       2},
      // The short run that the last lines before the final merge make is
      // copied with the shortest others, not a long one.
      {"one short run", {100, 100, 100, 100, 100, 1}, 4, 1, 201, 1},
      {"runs of every length", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 4, 58, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = follow(test.lengths, test.fanIn);
    EXPECT_EQ(outcome.merges, test.merges);
    EXPECT_EQ(outcome.copied, test.copied);
    EXPECT_EQ(outcome.mostPasses, test.mostPasses);
    EXPECT_LE(outcome.runsLeft, test.fanIn);
    // Runs of one length pass over their lines no more often than the fan-in forces.
    if (std::all_of(test.lengths.begin(), test.lengths.end(),
                    [&](std::uint64_t length) { return length == test.lengths[0]; })) {
      const double levels = std::ceil(
          std::log(static_cast<double>(test.lengths.size())) / std::log(test.fanIn) - 1e-9);
      EXPECT_LE(outcome.mostPasses, std::max(levels, 1.0) - 1);
    }
  }
}

}  // namespace
}  // namespace linesort
