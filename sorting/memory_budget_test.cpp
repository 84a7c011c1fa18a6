/*
 * Checks limitsFrom() on made-up system figures: a table fixes the budget for each case, shared
 * bounds hold the merge's part, and one exact value pins the eighth.
 */
#include "sorting/memory_budget.h"

#include <gtest/gtest.h>

namespace linesort {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kUnknown = platform::MemoryFigures::kUnknown;

TEST(MemoryBudgetTest, TheTightestFigureSetsTheBudget) {
  struct Case {
    const char* name;
    platform::MemoryFigures figures;
    std::uint64_t memory;
  };
  // Three quarters of 8 GiB is 6 GiB; a 320 MiB limit less its 16 MiB margin gives 304 MiB, which
  // is smaller and wins. A 10 MiB limit is below the margin, counts as 0 and is raised to 4 MiB.
  const Case cases[] = {
      {"only available memory", {8 * kGiB, kUnknown, kUnknown, kUnknown}, 6 * kGiB},
      {"an address-space limit", {8 * kGiB, 320 * kMiB, kUnknown, kUnknown}, 304 * kMiB},
      {"a data limit", {8 * kGiB, kUnknown, 1 * kGiB, kUnknown}, 1 * kGiB - 16 * kMiB},
      {"a control group", {8 * kGiB, kUnknown, kUnknown, 512 * kMiB}, 496 * kMiB},
      {"a group looser than the memory there is",
       {1 * kGiB, kUnknown, kUnknown, 4 * kGiB},
       768 * kMiB},
      {"nothing known", {kUnknown, kUnknown, kUnknown, kUnknown}, kUnknown},
      // Below a few MiB the run still tries; allocations then tell.
      {"almost nothing left", {8 * kGiB, 10 * kMiB, kUnknown, kUnknown}, 4 * kMiB},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const SortLimits limits = limitsFrom(test.figures);
    EXPECT_EQ(limits.memory, test.memory);
    EXPECT_EQ(limits.bufferSize, kMergeBufferSize);
    // Merging gets an eighth, at least three buffers, never more than half.
    EXPECT_GE(limits.mergeMemory, std::min<std::uint64_t>(3 * kMiB, limits.memory / 2));
    // At the 4 MiB floor this bound decides: three buffers would take 3 MiB, so merging gets 2
    // MiB.
    EXPECT_LE(limits.mergeMemory, limits.memory / 2);
  }
  // The eighth, 768 MiB, lies between three buffers and half, so neither bound changes it.
  EXPECT_EQ(limitsFrom({8 * kGiB, kUnknown, kUnknown, kUnknown}).mergeMemory, 6 * kGiB / 8);
}

}  // namespace
}  // namespace linesort
