#include "sorting/merge_schedule.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

namespace linesort {

std::vector<std::vector<std::size_t>> scheduleMerges(std::span<const std::uint64_t> lengths,
                                                     std::size_t fanIn) {
  fanIn = std::max<std::size_t>(fanIn, 2);
  // The shortest run on top; among equal lengths the earlier one, so the
  // schedule is the same on every platform.
  using Entry = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> runs;
  for (std::size_t run = 0; run < lengths.size(); ++run)
    runs.emplace(lengths[run], run);
  std::vector<std::vector<std::size_t>> merges;
  std::size_t next = lengths.size();
  while (runs.size() > fanIn) {
    // Each merge of `fanIn` runs leaves fanIn - 1 fewer; the first one takes
    // what is left over, so that the last leaves exactly `fanIn`. This is
    // a Huffman code of arity `fanIn` over the run lengths.
    const std::size_t count = 2 + (runs.size() - 2) % (fanIn - 1);
    std::vector<std::size_t> merge;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      merge.push_back(runs.top().second);
      length += runs.top().first;
      runs.pop();
    }
    runs.emplace(length, next++);
    merges.push_back(std::move(merge));
  }
  return merges;
}

}  // namespace linesort
