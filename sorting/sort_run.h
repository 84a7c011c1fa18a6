#pragma once

#include "platform/system.h"
#include "sorting/settings.h"

namespace linesort {

// Reads the input's lines, trims them on request, sorts them and writes
// them to the output with CR LF. Returns the exit status: 0 when every step
// succeeded, 1 otherwise.
[[nodiscard]] int runSort(const Settings& settings, platform::System& system);

}  // namespace linesort
