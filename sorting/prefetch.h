#pragma once

namespace linesort {

// Asks the processor to start loading `address`: lines lie in the arena in
// reading order, and the sort and the output visit them in sorted order.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace linesort
