// Where the sort takes its pivots and samples: drawn at random, so that no
// order of the lines, made in advance, can steer them.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace linesort
