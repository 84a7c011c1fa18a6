// The steps that every platform takes alike for files of its own beside
// another one (a replacement, a copy, a scratch file): names that say
// whose they are, tried afresh while one is taken, and room secured by
// writing zeros where the file system cannot allocate ahead. Each
// platform supplies only the calls themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/random_name.h"

namespace linesort::platform {

// What names of ours hold after the name of the file they belong to:
// ".NAME.linesort-", a kind ("copy-", "dir-" or none) and eight random
// hexadecimal digits. A scratch file's name starts with the marker.
inline constexpr std::string_view kOwnNameMarker = ".linesort-";

// How an attempt to make a file under one name went.
enum class NameAttempt : std::uint8_t { Made, Taken, Failed };

// Calls `attempt` with fresh random digits (see randomNameSuffix) while it
// answers that the name is taken, a hundred times at most; the answer of
// the last attempt.
template <typename Attempt>
NameAttempt withFreshNames(std::uint64_t& state, Attempt attempt) {
  NameAttempt result = NameAttempt::Taken;
  for (unsigned tries = 0; tries < 100 && result == NameAttempt::Taken; ++tries)
    result = attempt(randomNameSuffix(state));
  return result;
}

// Writes zeros from byte `size` up to `length`, which allocates them, for
// a file system that cannot allocate ahead. `writeAt(offset, bytes)`
// writes some of `bytes` and answers how many (0 meaning no room) or a
// negative error number. Returns 0, `noRoom` or the negated answer.
template <typename WriteAt>
std::int64_t writeZeros(std::uint64_t size, std::uint64_t length, std::int64_t noRoom,
                        WriteAt writeAt) {
  static const char zeros[65536] = {};
  for (std::uint64_t at = size; at < length;) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - at, sizeof zeros));
    const std::int64_t written = writeAt(at, std::string_view(zeros, step));
    if (written < 0)
      return -written;
    if (written == 0)
      return noRoom;
    at += static_cast<std::uint64_t>(written);
  }
  return 0;
}

}  // namespace linesort::platform
