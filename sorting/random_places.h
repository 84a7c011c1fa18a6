// Where the sort takes its pivots and samples: drawn at random, so that no
// order of the lines, made in advance, can steer them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "sorting/line_store.h"

namespace linesort {

// xorshift64*.
class RandomPlaces {
 public:
  explicit RandomPlaces(std::uint64_t seed) {
    // splitmix64 spreads any seed, 0 included, over the state.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state_ = (z ^ (z >> 31)) | 1;
  }
  // A number below `bound`, which is above 0.
  std::ptrdiff_t below(std::ptrdiff_t bound) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t bits = state_ * 0x2545F4914F6CDD1Dull;
    const auto range = static_cast<std::uint64_t>(bound);
    // A multiplication instead of a division, for the ranges there are.
    if (range <= 0xFFFFFFFF)
      return static_cast<std::ptrdiff_t>((bits >> 32) * range >> 32);
    return static_cast<std::ptrdiff_t>(bits % range);
  }

 private:
  std::uint64_t state_;
};

// Ranges from this size take the median of three medians for a pivot.
inline constexpr std::ptrdiff_t kNintherSize = 128;

inline std::uint64_t median(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Median of three keys, one from each third of the range, or for
// larger ranges the median of three such medians, one key from each
// ninth; each at a random place in its part. Sorted, reversed and organ
// pipe ranges then split evenly as random ones do, and an order made
// against the pivots' places has none to aim at.
inline std::uint64_t choosePivot(RandomPlaces& random, const LineEntry* begin,
                                 std::ptrdiff_t size) {
  if (size < kNintherSize) {
    const std::ptrdiff_t third = size / 3;
    return median(begin[random.below(third)].key, begin[third + random.below(third)].key,
                  begin[2 * third + random.below(third)].key);
  }
  const std::ptrdiff_t ninth = size / 9;
  const auto at = [&](std::ptrdiff_t part) {
    return begin[part * ninth + random.below(ninth)].key;
  };
  return median(median(at(0), at(3), at(6)), median(at(1), at(4), at(7)),
                median(at(2), at(5), at(8)));
}

}  // namespace linesort
