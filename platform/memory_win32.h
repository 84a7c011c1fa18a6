// How much memory the process may still take on Windows: the machine's
// figures and the limits of the job it runs in. Windows only.
#pragma once

#include "platform/memory.h"

namespace linesort::platform::win32 {

// The figures of Memory::memoryFigures: free physical memory, the address
// space left, what the system can still commit, and the room a job's
// limits leave (kUnknown without one). A figure the system will not give
// stays kUnknown.
[[nodiscard]] MemoryFigures memoryFigures();

}  // namespace linesort::platform::win32
