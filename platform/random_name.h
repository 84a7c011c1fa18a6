// The random part of the names of files of our own (hidden replacements,
// scratch files), the same on every platform; each platform seeds the
// state from its own clock and process number.
#pragma once

#include <cstdint>
#include <string>

namespace linesort::platform {

// Eight lowercase hexadecimal digits, always eight, so that a name made
// with them keeps the length it was cut for. Moves `state` on, so that
// each call gives other digits than the last.
[[nodiscard]] std::string randomNameSuffix(std::uint64_t& state);

}  // namespace linesort::platform
