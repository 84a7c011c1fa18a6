// The standard streams and the clocks. POSIX only.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/console.h"

namespace linesort::platform::posix {

// Writes every byte it can to the descriptor; a stream that fails takes
// nothing more, as there is nowhere to say so.
void writeStream(int fd, std::string_view bytes);
[[nodiscard]] LocalTime localTime();
[[nodiscard]] std::uint64_t steadyMilliseconds();

}  // namespace linesort::platform::posix
