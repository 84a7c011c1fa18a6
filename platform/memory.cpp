/*
 * Default large blocks come from malloc(), so overriding one method means overriding both.
 */
#include "platform/memory.h"

#include <cstdlib>

namespace linesort::platform {

void* Memory::allocateLarge(std::size_t size) {
  return std::malloc(size);
}

void Memory::freeLarge(void* memory, std::size_t) {
  std::free(memory);
}

}  // namespace linesort::platform
