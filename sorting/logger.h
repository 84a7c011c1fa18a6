#pragma once

#include <string_view>

#include "platform/console.h"

namespace linesort {

// The process log on standard error: "YYYY/MM/DD HH:MM:SS " in local time,
// then the message, with a line feed added only when the message lacks
// one. One write per message.
void logMessage(platform::Console& console, std::string_view message);

}  // namespace linesort
