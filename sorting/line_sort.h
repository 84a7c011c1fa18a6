#pragma once

#include "sorting/line_store.h"

namespace linesort {

// Sorts the entries in place, ascending by unsigned bytes; a line that is
// a prefix of another comes first. Worst case O(n log n) comparisons.
void sortLines(LineStore& lines);

}  // namespace linesort
