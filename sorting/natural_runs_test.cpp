/*
 * Fills a LineStore with generated lines, runs mergeNaturalRuns on it and compares the entries
 * with the input: sorted when the merge reports success, in their old order when it declines. The
 * inputs vary the number and direction of the natural runs, and then the budget, to reach both
 * results. Every store has a fake system of its own, so cases share no state.
 */
#include "sorting/natural_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fake_system.h"

namespace linesort {
namespace {

using Lines = std::vector<std::string>;

// 7 and 1000 have no common factor, so the first 1000 lines differ and later ones repeat them:
// 3000 lines hold each value three times. All numbers have six digits, so byte order is numeric
// order.
Lines numbered(std::size_t count, const std::string& prefix = "line") {
  Lines lines;
  for (std::size_t i = 0; i < count; ++i)
    lines.push_back(prefix + std::to_string(100000 + i * 7 % 1000));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Exactly `runs` natural runs, every other one descending: each starts
// below the ascending run before it or above the descending one.
Lines alternatingRuns(std::size_t runs, std::size_t each) {
  Lines lines;
  for (std::size_t run = 0; run < runs; ++run) {
    // Runs 0 to 3 get the prefixes r50, r10, r51 and r11. A run needs two different lines to have
    // a direction, so `each` must be at least 2.
    Lines part = numbered(each, "r" + std::to_string((run % 2 == 0 ? 50 : 10) + run / 2));
    if (run % 2 == 1)
      std::reverse(part.begin(), part.end());
    lines.insert(lines.end(), part.begin(), part.end());
  }
  return lines;
}

struct Stored {
  Lines lines;
  bool merged;
};

Stored mergeThroughStore(const Lines& input, std::uint64_t budget = LineStore::kUnlimited) {
  platform::FakeSystem system;
  LineStore store(system, budget);
  for (const std::string& line : input) {
    const char* copy = store.copy(line);
    EXPECT_TRUE(copy != nullptr && store.append(copy, line.size()));
  }
  const bool merged = mergeNaturalRuns(store);
  Stored result{{}, merged};
  for (const LineEntry& entry : store.entries())
    result.lines.emplace_back(store.bytes(entry));
  return result;
}

TEST(NaturalRunsTest, MergesFewRunsIntoByteOrderAndLeavesOtherInputAsItWas) {
  struct Case {
    const char* name;
    std::function<Lines()> make;
    bool merged;
  };
  const Case cases[] = {
      {"sorted but for a few lines moved to the end",
       [] {
         Lines lines = numbered(3000);
         for (const std::size_t at : {2999, 1500, 10, 0}) {
           lines.push_back(lines[at]);
           lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
         }
         return lines;
       },
       true},
      {"descending and ascending runs", [] { return alternatingRuns(6, 500); }, true},
      {"as many runs as are merged", [] { return alternatingRuns(kMostNaturalRuns, 20); }, true},
      {"one run more", [] { return alternatingRuns(kMostNaturalRuns + 1, 20); }, false},
      {"equal lines within and across runs",
       [] {
         // Three runs: 230 lines up to the last "zz", 70 falling from "same" to "aa", and 100
         // equal lines with no direction.
         Lines lines(50, "aa");
         lines.insert(lines.end(), 100, "same");
         lines.insert(lines.end(), 80, "zz");
         lines.insert(lines.end(), 40, "same");
         lines.insert(lines.end(), 30, "aa");
         lines.insert(lines.end(), 100, "same");
         return lines;
       },
       true},
      {"empty lines and lines that are prefixes of one another",
       [] {
         Lines lines;
         for (std::size_t length = 0; length < 300; ++length)
           lines.push_back(std::string(length, 'a'));
         for (std::size_t length = 300; length-- > 0;)
           lines.push_back("b" + std::string(length, 'a'));
         // The empty lines extend the descending run that ends in "b"; the "a" after them starts
         // the third run.
         lines.insert(lines.end(), 5, "");
         lines.insert(lines.end(), {"a", "aa", "aa", "b"});
         return lines;
       },
       true},
      {"random order",
       [] {
         Lines lines = numbered(3000);
         std::uint64_t state = 7;
         for (std::size_t i = lines.size() - 1; i > 0; --i) {
           // A fixed seed and unsigned wrap-around give the same shuffle on every platform.
           state = state * 6364136223846793005ull + 1442695040888963407ull;
           std::swap(lines[i], lines[(state >> 33) % (i + 1)]);
         }
         return lines;
       },
       false},
  };
  for (const Case& test : cases) {
    const Lines input = test.make();
    const Stored result = mergeThroughStore(input);
    EXPECT_EQ(result.merged, test.merged) << test.name;
    Lines expected = input;
    if (test.merged)
      std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(result.lines == expected) << test.name;
  }
}

TEST(NaturalRunsTest, MergesOnlyWithinTheStoresBudget) {
  // Two halves in order: the merge needs room for one of them beside the
  // entries. A budget that the lines fill leaves none, and the lines stay
  // as they were for the sort to take.
  const Lines input = alternatingRuns(2, 3000);
  // Shows that two runs do merge when memory allows, so the refusal below comes from the budget.
  const Stored unlimited = mergeThroughStore(input);
  EXPECT_TRUE(unlimited.merged);
  platform::FakeSystem system;
  LineStore probe(system);
  for (const std::string& line : input)
    ASSERT_TRUE(probe.append(probe.copy(line), line.size()));
  const std::uint64_t full = probe.memoryTaken() - probe.spareEntries().size() * sizeof(LineEntry);
  const Stored tight = mergeThroughStore(input, full);
  EXPECT_FALSE(tight.merged);
  // The second half descends, so reversing it before the scratch space is secured would show here.
  EXPECT_TRUE(tight.lines == input);
}

}  // namespace
}  // namespace linesort
