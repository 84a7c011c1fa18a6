#pragma once

#include <span>
#include <string>

#include "platform/system.h"

namespace linesort::cli {

// The whole program after the platform's entry has turned the process's
// arguments into UTF-8 byte strings; `arguments[0]` is the program name as
// invoked. Returns the exit status.
[[nodiscard]] int programMain(std::span<const std::string> arguments, platform::System& system);

}  // namespace linesort::cli
