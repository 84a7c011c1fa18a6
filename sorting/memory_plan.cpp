#include "sorting/memory_plan.h"

#include <algorithm>
#include <limits>

#include "sorting/line_reader.h"

namespace linesort {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kUnknown = platform::MemoryFigures::kUnknown;
// Under a hard limit the run needs room besides its plan: the program and
// its libraries' mappings as they grow, the slack of one large block's
// alignment, the heap's own overhead, the merge's small tables.
constexpr std::uint64_t kHardLimitMargin = 16 * kMiB;
constexpr std::uint64_t kLeastMemory = 4 * kMiB;
// Larger buffers than this save no time worth the memory.
constexpr std::uint64_t kLargestBuffer = kMiB;
constexpr std::uint64_t kInputBuffer = LineReader::kMaxBufferSize;

std::uint64_t underHardLimit(std::uint64_t left) {
  if (left == kUnknown)
    return left;
  return left > kHardLimitMargin ? left - kHardLimitMargin : 0;
}

std::uint64_t lessOrNothing(std::uint64_t from, std::uint64_t amount) {
  return from > amount ? from - amount : 0;
}

// What the read buffers take of the memory that the lines and the merge
// share: an eighth, which merges 128 runs at once for 1 GiB, but room for
// two full buffers, and never more than half.
std::uint64_t readShareOf(std::uint64_t pool) {
  return std::min(std::max(pool / 8, 2 * kLargestBuffer), pool / 2);
}

// As many runs as the read buffers hold buffers of a longest line: a
// merge's passes cost far more than its reads in smaller pieces, so the
// buffers shrink to keep the fan-in, and grow again when fewer runs are
// merged at once (readBufferFor()).
std::size_t fanInOf(std::uint64_t readBuffers) {
  const std::uint64_t runs = std::max<std::uint64_t>(readBuffers / kLeastReadBuffer, 2);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(runs, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

std::size_t MemoryPlan::readBufferFor(std::size_t runs) const {
  const std::uint64_t each = readBuffers / std::max<std::size_t>(runs, 1);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(each, kLeastReadBuffer, std::numeric_limits<std::size_t>::max()));
}

MemoryPlan MemoryPlan::forLinesThatGot(std::uint64_t taken) const {
  if (taken >= lines)
    return *this;
  MemoryPlan plan = *this;
  plan.lines = taken;
  // A merge reads two runs at once at least, each with a buffer that holds
  // a longest line, however little the lines got.
  const std::uint64_t least = 2 * std::uint64_t{kLeastReadBuffer};
  plan.readBuffers = std::min(readBuffers, std::max(readShareOf(taken), least));
  plan.fanIn = std::min(fanIn, fanInOf(plan.readBuffers));
  // Where even the least buffers take all the lines had, nothing keeps
  // within it, and the lines keep half so that the runs still get long.
  const std::uint64_t left = taken > plan.readBuffers ? taken - plan.readBuffers : taken / 2;
  plan.linesWhileMerging = std::min(linesWhileMerging, left);
  return plan;
}

std::uint64_t memoryFrom(const platform::MemoryFigures& figures) {
  std::uint64_t memory = figures.available;
  // Other programs need memory too, and the page cache keeps the files
  // that the run writes and reads back.
  if (memory != kUnknown)
    memory -= memory / 4;
  memory = std::min({memory, underHardLimit(figures.addressSpaceLeft),
                     underHardLimit(figures.dataLeft), underHardLimit(figures.groupLeft)});
  return std::max(memory, kLeastMemory);
}

MemoryPlan planWithin(std::uint64_t memory) {
  // A sixteenth for the writer, which is 1 MiB from 16 MiB on: the
  // requests stay large while memory is short.
  const std::size_t writeBuffer = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(memory / 16, kLeastWriteBuffer, kLargestBuffer));
  // Unbounded lines stop only when memory runs out, and the plan is then
  // made again from what they got.
  const std::uint64_t pool =
      memory == kUnknown ? kUnknown : lessOrNothing(memory, writeBuffer + kInputBuffer);
  const std::uint64_t readBuffers = readShareOf(pool);
  return {pool, pool - readBuffers, readBuffers, fanInOf(readBuffers), writeBuffer};
}

}  // namespace linesort
