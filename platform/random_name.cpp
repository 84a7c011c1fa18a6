#include "platform/random_name.h"

#include <cstdio>

namespace linesort::platform {

std::string randomNameSuffix(std::uint64_t& state) {
  // A step of the golden ratio and a strong mix of the result: neighbouring
  // states give unrelated digits, and no state repeats before 2^64 steps.
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t mixed = state;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
  mixed ^= mixed >> 31;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(mixed));
  return suffix;
}

}  // namespace linesort::platform
