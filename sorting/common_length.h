// How far two runs of bytes agree, a word at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace linesort {

// The number of leading bytes that `a` and `b`, each `size` long, share.
inline std::size_t commonLength(const char* a, const char* b, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      // The first differing byte in memory order.
      const std::uint64_t difference = x ^ y;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(difference)
                                                                 : std::countl_zero(difference);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (i < size && a[i] == b[i])
    ++i;
  return i;
}

}  // namespace linesort
