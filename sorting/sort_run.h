#pragma once

#include "platform/system.h"
#include "sorting/memory_plan.h"
#include "sorting/settings.h"

namespace linesort {

// Reads the input's lines, trims them on request, sorts them and writes
// them to the output with CR LF, within a memory budget taken from the
// system: lines beyond it go to disk in sorted runs, merged at the end.
// Returns the exit status: 0 when every step succeeded, 1 otherwise.
[[nodiscard]] int runSort(const Settings& settings, platform::System& system);

// runSort() with the given plan instead of one from the system's figures.
[[nodiscard]] int runSortWithPlan(const Settings& settings, platform::System& system,
                                  const MemoryPlan& plan);

}  // namespace linesort
