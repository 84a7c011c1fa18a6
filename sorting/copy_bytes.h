// memcpy for the short runs that lines mostly are.
#pragma once

#include <cstddef>
#include <cstring>

namespace linesort {

// Copies `size` bytes from `from` to `to`, which do not overlap. A call
// costs more than the bytes, so up to 32 bytes go as two overlapping
// fixed-size moves, which compilers emit inline.
inline void copyBytes(char* to, const char* from, std::size_t size) {
  if (size >= 16 && size <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + size - 16, from + size - 16, 16);
  } else if (size >= 8 && size < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4 && size < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size > 32) {
    std::memcpy(to, from, size);
  } else {
    for (std::size_t i = 0; i < size; ++i)
      to[i] = from[i];
  }
}

}  // namespace linesort
