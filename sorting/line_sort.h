#pragma once

#include <cstdint>

#include "sorting/line_store.h"

namespace linesort {

// Sorts the entries in place, ascending by unsigned bytes; a line that is
// a prefix of another comes first. Worst case O(n log n) key comparisons
// per depth of the lines, and no order of the lines forces more. Entries
// in a few natural runs are merged from them instead (natural_runs.h),
// with room for the lines outside the longest run.
void sortLines(LineStore& lines);

// What the passes over groups of lines read of the lines' bytes, for tests
// of the bound on that work.
struct SortWork {
  std::uint64_t bytesCompared = 0;  // bytes found equal, in the sample and the passes
  std::uint64_t lineVisits = 0;     // lines given a key at a new depth
};

// sortLines() with at most `partitionBudget` badly split partitions per
// range and depth before it falls back to a radix sort, pivots and samples
// drawn from `seed`, and the work counted in `work` where given: lets tests
// reach the fallback and repeat a run.
void sortLinesWithBudget(LineStore& lines, int partitionBudget, SortWork* work = nullptr,
                         std::uint64_t seed = 1);

}  // namespace linesort
