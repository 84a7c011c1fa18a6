// Memory as the core sees it: how much the system lets the process take,
// and the large blocks that hold the lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linesort::platform {

// What the system tells of the memory that the process may still take.
// kUnknown where it tells nothing or sets no limit.
struct MemoryFigures {
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  // Physical memory free for the taking, the page cache that can be
  // dropped included.
  std::uint64_t available = kUnknown;
  // Hard limits less what the process already uses: its address space
  // (counting what large blocks map for their alignment), its data, and
  // the group of processes it belongs to (a control group, a job object).
  std::uint64_t addressSpaceLeft = kUnknown;
  std::uint64_t dataLeft = kUnknown;
  std::uint64_t groupLeft = kUnknown;
};

class Memory {
 public:
  virtual ~Memory() = default;

  // Taken once, at the start of a run.
  [[nodiscard]] virtual MemoryFigures memoryFigures() = 0;

  // Memory for large blocks that live as long as the run, or nullptr when
  // there is none. Where the system can, it backs them with large pages:
  // visiting lines out of order then costs far fewer TLB misses, and
  // filling the blocks far fewer page faults. Sizes that are a multiple of
  // 2 MiB suit this best. Plain heap memory elsewhere.
  [[nodiscard]] virtual void* allocateLarge(std::size_t size);
  // Gives back what allocateLarge(`size`) returned.
  virtual void freeLarge(void* memory, std::size_t size);
};

}  // namespace linesort::platform
