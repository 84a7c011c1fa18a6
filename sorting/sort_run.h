#pragma once

#include "platform/system.h"
#include "sorting/memory_budget.h"
#include "sorting/settings.h"

namespace linesort {

// Reads the input's lines, trims them on request, sorts them and writes
// them to the output with CR LF, within a memory budget taken from the
// system: lines beyond it go to disk in sorted runs, merged at the end.
// Returns the exit status: 0 when every step succeeded, 1 otherwise.
[[nodiscard]] int runSort(const Settings& settings, platform::System& system);

// runSort() within the given limits instead of the system's.
[[nodiscard]] int runSortWithLimits(const Settings& settings, platform::System& system,
                                    const SortLimits& limits);

}  // namespace linesort
