// How much memory a run may take, and how it is shared out: the lines, the
// read buffers of a merge, the writer's buffer. Every share is decided
// here and every consumer keeps within its own, so together they bound
// what the run takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
#include "sorting/line_store.h"

namespace linesort {

// A read buffer holds at least a longest line and its LF.
inline constexpr std::size_t kLeastReadBuffer = LineStore::kMaxLineLength + 1;
// The writer's buffer holds at least a longest line, its CR LF and the
// byte it keeps spare.
inline constexpr std::size_t kLeastWriteBuffer = LineStore::kMaxLineLength + 3;

struct MemoryPlan {
  // The lines and their entries, until the first run goes to disk.
  std::uint64_t lines;
  // The lines and their entries once runs are on disk; the read buffers
  // take the rest of `lines`.
  std::uint64_t linesWhileMerging;
  // The read buffers of one merge, together.
  std::uint64_t readBuffers;
  // Runs on disk that one merge reads at once, at most: as many as the
  // read buffers hold buffers of a longest line, and at least 2.
  std::size_t fanIn;
  // The one buffer that every run and the output are written through.
  std::size_t writeBuffer;

  // The read buffer of each of `runs` runs merged at once: an equal part
  // of readBuffers, at least kLeastReadBuffer.
  [[nodiscard]] std::size_t readBufferFor(std::size_t runs) const;

  // This plan for lines that got only `taken` bytes before memory ran out:
  // the read buffers come out of what the lines had. Unchanged when they
  // got all of `lines`.
  [[nodiscard]] MemoryPlan forLinesThatGot(std::uint64_t taken) const;
};

// What the run may take, given the system's figures: the least of three
// quarters of the memory available and each hard limit less a margin for
// what the run takes besides the plan (the program, its libraries, the
// heap's overhead). Never below a few MiB: where even that is not there,
// allocations fail and the run says that memory ran out. kUnknown when
// nothing is known.
[[nodiscard]] std::uint64_t memoryFrom(const platform::MemoryFigures& figures);

// The plan for a run that may take `memory` bytes (kUnknown: no bound),
// the input's read buffer included.
[[nodiscard]] MemoryPlan planWithin(std::uint64_t memory);

}  // namespace linesort
