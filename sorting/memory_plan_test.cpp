#include "sorting/memory_plan.h"

#include <gtest/gtest.h>

#include "sorting/line_reader.h"

namespace linesort {
namespace {

constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kUnknown = platform::MemoryFigures::kUnknown;

TEST(MemoryPlanTest, TheTightestFigureSetsTheMemory) {
  struct Case {
    const char* name;
    platform::MemoryFigures figures;
    std::uint64_t memory;
  };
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
    EXPECT_EQ(memoryFrom(test.figures), test.memory);
  }
}

// What the run takes at its peaks, while it reads (the lines, the input's
// buffer, the writer's for the runs) and while it merges (the lines kept,
// the read buffers, the writer's), stays within the memory planned for.
TEST(MemoryPlanTest, TheSharesTogetherStayWithinTheMemory) {
  struct Case {
    std::uint64_t memory;
    std::size_t fanIn;
    std::size_t writeBuffer;
    std::size_t readBuffer;  // of each run in a merge of fanIn runs, at least
  };
  const Case cases[] = {
      {4 * kMiB, 29, 256 * kKiB, kLeastReadBuffer}, {10 * kMiB, 32, 640 * kKiB, kLeastReadBuffer},
      {16 * kMiB, 32, kMiB, kLeastReadBuffer},      {64 * kMiB, 125, kMiB, kLeastReadBuffer},
      {1 * kGiB, 2045, kMiB, kLeastReadBuffer},     {6 * kGiB, 12285, kMiB, kLeastReadBuffer},
  };
  const std::uint64_t input = LineReader::kMaxBufferSize;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.memory);
    const MemoryPlan plan = planWithin(test.memory);
    EXPECT_EQ(plan.fanIn, test.fanIn);
    EXPECT_EQ(plan.writeBuffer, test.writeBuffer);
    EXPECT_GE(plan.readBufferFor(plan.fanIn), test.readBuffer);
    EXPECT_LE(plan.lines + input + plan.writeBuffer, test.memory);
    EXPECT_LE(plan.linesWhileMerging + plan.fanIn * plan.readBufferFor(plan.fanIn) +
                  plan.writeBuffer + input,
              test.memory);
    // Fewer runs at once read in larger pieces.
    EXPECT_GE(plan.readBufferFor(2), plan.readBufferFor(plan.fanIn));
    EXPECT_LE(2 * plan.readBufferFor(2), plan.readBuffers);
    // The lines keep most of the memory.
    EXPECT_GE(plan.linesWhileMerging, test.memory / 2 - plan.writeBuffer - input);
  }
}

// A merge reads as many runs at once as its buffers hold longest lines,
// from the least memory up and however little the lines got: buffers
// small enough to keep the fan-in cost less than the passes that larger
// ones would add.
TEST(MemoryPlanTest, AMergeReadsAsManyRunsAsItsBuffersHoldLongestLines) {
  const std::uint64_t sixteen = 16 * std::uint64_t{kLeastReadBuffer};
  for (const std::uint64_t memory : {4 * kMiB, 5 * kMiB, 16 * kMiB, 32 * kMiB, 300 * kMiB}) {
    const MemoryPlan planned = planWithin(memory);
    for (const std::uint64_t taken : {kUnknown, memory / 2, 3 * kMiB, 2 * sixteen, sixteen}) {
      SCOPED_TRACE(std::to_string(memory) + " bytes, the lines got " + std::to_string(taken));
      const MemoryPlan plan = planned.forLinesThatGot(taken);
      EXPECT_EQ(plan.fanIn, std::max<std::uint64_t>(plan.readBuffers / kLeastReadBuffer, 2));
      EXPECT_GE(plan.readBufferFor(plan.fanIn), kLeastReadBuffer);
      EXPECT_LE(plan.fanIn * plan.readBufferFor(plan.fanIn), plan.readBuffers);
      if (taken >= 2 * sixteen) {
        EXPECT_GE(plan.fanIn, 16U);
      }
    }
  }
}

TEST(MemoryPlanTest, LinesThatGotLessThanTheirShareMakeRoomForTheMerge) {
  struct Case {
    const char* name;
    std::uint64_t memory;
    std::uint64_t taken;
    std::size_t fanIn;
  };
  const Case cases[] = {
      {"all of it", 64 * kMiB, kUnknown, 125},
      {"half of it", 64 * kMiB, 32 * kMiB, 64},
      {"a few MiB", 1 * kGiB, 3 * kMiB, 24},
      {"nothing was known", kUnknown, 100 * kMiB, 200},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const MemoryPlan planned = planWithin(test.memory);
    const MemoryPlan plan = planned.forLinesThatGot(test.taken);
    EXPECT_EQ(plan.fanIn, test.fanIn);
    EXPECT_EQ(plan.writeBuffer, planned.writeBuffer);
    EXPECT_LE(plan.lines, test.taken);
    EXPECT_LE(plan.linesWhileMerging + plan.fanIn * plan.readBufferFor(plan.fanIn), plan.lines);
    EXPECT_GE(plan.linesWhileMerging, plan.lines / 2);
  }
}

// Lines that got less than four least read buffers: the merge still needs
// two of them, and the lines keep only what those leave.
TEST(MemoryPlanTest, LinesThatGotVeryLittleLeaveTheMergeItsLeastBuffers) {
  for (const std::uint64_t taken : {3 * kLeastReadBuffer, 200 * kKiB, 4 * kLeastReadBuffer - 1}) {
    SCOPED_TRACE(taken);
    const MemoryPlan plan = planWithin(64 * kMiB).forLinesThatGot(taken);
    EXPECT_EQ(plan.fanIn, 2U);
    EXPECT_EQ(plan.readBufferFor(plan.fanIn), kLeastReadBuffer);
    EXPECT_LE(plan.linesWhileMerging + plan.fanIn * plan.readBufferFor(plan.fanIn), taken);
    EXPECT_EQ(plan.linesWhileMerging, taken - 2 * kLeastReadBuffer);
  }
}

TEST(MemoryPlanTest, WithNothingKnownTheLinesHaveNoBound) {
  EXPECT_EQ(planWithin(kUnknown).lines, LineStore::kUnlimited);
}

}  // namespace
}  // namespace linesort
