// The run's messages: "[ERR] ", the text, CR LF, on standard output or
// through the process log.
#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace linesort {

void printError(platform::Console& console, std::string_view text);
// The same line, time-stamped, on standard error.
void logError(platform::Console& console, std::string_view text);

// Reasons of the run's own, used in more than one place.
inline constexpr std::string_view kChangedWhileRead = "changed while being read";
inline constexpr std::string_view kOutOfMemory = "out of memory";

// A failure description: the operation, a blank, the path as the user
// gave it, ": " and the reason.
[[nodiscard]] std::string describe(std::string_view operation, std::string_view path,
                                   std::string_view reason);

}  // namespace linesort
