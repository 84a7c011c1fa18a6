#include "sorting/memory_budget.h"

#include <algorithm>

namespace linesort {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Under a hard limit the run needs room besides its budget: the program
// and its libraries' mappings as they grow, the reader's and the writer's
// buffers, the slack of one large block's alignment, the heap's own
// overhead.
constexpr std::uint64_t kHardLimitMargin = 16 * kMiB;
constexpr std::uint64_t kLeastMemory = 4 * kMiB;

std::uint64_t underHardLimit(std::uint64_t left) {
  if (left == platform::MemoryFigures::kUnknown)
    return left;
  return left > kHardLimitMargin ? left - kHardLimitMargin : 0;
}

}  // namespace

SortLimits limitsFrom(const platform::MemoryFigures& figures) {
  std::uint64_t memory = figures.available;
  // Other programs need memory too, and the page cache keeps the files
  // that the run writes and reads back.
  if (memory != platform::MemoryFigures::kUnknown)
    memory -= memory / 4;
  memory = std::min({memory, underHardLimit(figures.addressSpaceLeft),
                     underHardLimit(figures.dataLeft), underHardLimit(figures.groupLeft)});
  memory = std::max(memory, kLeastMemory);
  // An eighth for merging, which gives a 1 GiB budget 127 runs at once,
  // but at least three buffers: two runs and room to spare.
  const std::uint64_t mergeMemory =
      std::min(std::max(memory / 8, std::uint64_t{3} * kMergeBufferSize), memory / 2);
  return {memory, mergeMemory, kMergeBufferSize};
}

}  // namespace linesort
