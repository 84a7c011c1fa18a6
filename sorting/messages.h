// The run's messages on standard output: "[ERR] ", the text, CR LF.
#pragma once

#include <string>
#include <string_view>

#include "platform/system.h"

namespace linesort {

void printError(platform::System& system, std::string_view text);

// A failure description: the operation, a blank, the path as the user
// gave it, ": " and the reason.
[[nodiscard]] std::string describe(std::string_view operation, std::string_view path,
                                   std::string_view reason);

}  // namespace linesort
