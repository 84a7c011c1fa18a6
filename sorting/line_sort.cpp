#include "sorting/line_sort.h"

#include <algorithm>

namespace linesort {

void sortLines(LineStore& lines) {
  const auto entries = lines.entries();
  std::sort(entries.begin(), entries.end(), [&lines](const LineEntry& a, const LineEntry& b) {
    if (a.prefix != b.prefix)
      return a.prefix < b.prefix;
    return lines.bytes(a) < lines.bytes(b);
  });
}

}  // namespace linesort
