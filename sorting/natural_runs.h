// Files often arrive sorted, sorted the other way round, or sorted but for
// a few lines added at the end or moved. Their natural runs (stretches in
// ascending order, or in descending order) then are few and long, and
// merging them costs about one comparison a line, where sorting from
// scratch costs a partition pass per level of the lines' shared starts.
#pragma once

#include <cstddef>

#include "sorting/line_store.h"

namespace linesort {

// Natural runs merged at most: more than this many mean the lines are not
// nearly in order, and finding that out has cost about two comparisons a
// run.
inline constexpr std::size_t kMostNaturalRuns = 32;

// Sorts the store's entries, whose keys are the words at their lines'
// starts, by reversing their descending natural runs and merging them all,
// if there are at most kMostNaturalRuns and memory for the merge within
// the store's budget (the lines outside the longest run). Returns whether
// it did; if not, the entries are as they were.
[[nodiscard]] bool mergeNaturalRuns(LineStore& lines);

}  // namespace linesort
