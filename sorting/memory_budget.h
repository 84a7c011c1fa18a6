// How much memory a run may take, from what the system tells of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace linesort {

struct SortLimits {
  // For the lines, their entries and, once runs go to disk, the buffers
  // that merge them.
  std::uint64_t memory;
  // What merging takes of `memory` once lines go to disk; the lines keep
  // the rest.
  std::uint64_t mergeMemory;
  // The read buffer of each run in a merge, at the least.
  std::size_t bufferSize;
};

inline constexpr std::size_t kMergeBufferSize = std::size_t{1} << 20;

// The least of: three quarters of the memory available, and each hard
// limit less a margin for what the run takes besides its lines. Never
// below a few MiB: where even that is not there, allocations fail and the
// run says that memory ran out.
[[nodiscard]] SortLimits limitsFrom(const platform::MemoryFigures& figures);

}  // namespace linesort
