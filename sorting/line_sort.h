#pragma once

#include "sorting/line_store.h"

namespace linesort {

// Sorts the entries in place, ascending by unsigned bytes; a line that is
// a prefix of another comes first. Worst case O(n log n) comparisons.
void sortLines(LineStore& lines);

// sortLines() with at most `partitionBudget` partition steps per range and
// depth before it falls back to heapsort; lets tests reach that path.
void sortLinesWithBudget(LineStore& lines, int partitionBudget);

}  // namespace linesort
