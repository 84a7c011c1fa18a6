// How much memory the process may still take, and memory in large pages.
// POSIX only.
#pragma once

#include <cstddef>

#include "platform/memory.h"

namespace linesort::platform::posix {

// The figures of Memory::memoryFigures: the available memory, the limits
// on the address space and the data, and the room the process's control
// groups leave.
[[nodiscard]] MemoryFigures memoryFigures();

// See Memory::allocateLarge and Memory::freeLarge.
[[nodiscard]] void* allocateLarge(std::size_t size);
void freeLarge(void* memory, std::size_t size);

}  // namespace linesort::platform::posix
