#include "sorting/natural_runs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "sorting/loser_tree.h"

namespace linesort {
namespace {

struct Run {
  LineEntry* begin;
  LineEntry* end;
  bool descending;
};

// The line order of two entries whose keys are the words at their lines'
// starts, as below zero, zero or above. Neighbours in a run usually differ
// in their keys, and where they do not, only the bytes that they share and
// the one after are compared: within the distinguishing prefix of each.
int compare(const LineStore& lines, const LineEntry& a, const LineEntry& b) {
  if (a.key != b.key)
    return a.key < b.key ? -1 : 1;
  if ((a.key & 0xFF) != LineStore::kKeyContinues)
    return 0;
  const std::size_t shorter = std::min(a.length(), b.length());
  const int order =
      std::memcmp(lines.data(a) + LineStore::kKeyBytes, lines.data(b) + LineStore::kKeyBytes,
                  shorter - LineStore::kKeyBytes);
  if (order != 0)
    return order;
  return a.length() < b.length() ? -1 : (a.length() > b.length() ? 1 : 0);
}

// The natural runs of [begin, end) into `runs`, up to kMostNaturalRuns of
// them; 0 when there are more, found at the first one too many. Equal
// lines go with either direction, so that a run of them never ends one.
std::size_t findRuns(const LineStore& lines, LineEntry* begin, LineEntry* end, Run* runs) {
  std::size_t count = 0;
  for (LineEntry* start = begin; start != end;) {
    if (count == kMostNaturalRuns)
      return 0;
    LineEntry* next = start + 1;
    int direction = 0;
    for (; next != end; ++next) {
      const int order = compare(lines, next[-1], *next);
      if (direction == 0)
        direction = order;
      else if (order != 0 && (order < 0) != (direction < 0))
        break;
    }
    runs[count++] = {start, next, direction > 0};
    start = next;
  }
  return count;
}

// Hands out the entries of one run in order, keeping the last one that it
// gave: the merge may overwrite the place it came from.
class EntrySource final : public LineSource {
 public:
  EntrySource(const LineStore& lines, const LineEntry* begin, const LineEntry* end)
      : lines_(lines), at_(begin), end_(end) {}

  [[nodiscard]] bool next(std::string_view& line) override {
    if (at_ == end_)
      return false;
    head_ = *at_++;
    line = lines_.bytes(head_);
    return true;
  }

  [[nodiscard]] const LineEntry& head() const { return head_; }

 private:
  const LineStore& lines_;
  const LineEntry* at_;
  const LineEntry* end_;
  LineEntry head_{};
};

}  // namespace

bool mergeNaturalRuns(LineStore& lines) {
  const std::span<LineEntry> entries = lines.entries();
  LineEntry* const begin = entries.data();
  LineEntry* const end = begin + entries.size();
  Run runs[kMostNaturalRuns];
  const std::size_t count = findRuns(lines, begin, end, runs);
  if (count == 0)
    return begin == end;
  const Run* const longest = std::max_element(runs, runs + count, [](const Run& a, const Run& b) {
    return a.end - a.begin < b.end - b.begin;
  });
  const auto others = static_cast<std::size_t>((end - begin) - (longest->end - longest->begin));

  // The lines outside the longest run wait in scratch space: the room the
  // entries have spare, or else memory that the budget leaves.
  std::unique_ptr<LineEntry[]> allocated;
  LineEntry* scratch = nullptr;
  if (others != 0) {
    const std::span<LineEntry> spare = lines.spareEntries();
    if (spare.size() >= others) {
      scratch = spare.data();
    } else if (lines.memoryLeft() / sizeof(LineEntry) >= others) {
      allocated.reset(new (std::nothrow) LineEntry[others]);
      scratch = allocated.get();
    }
    if (scratch == nullptr)
      return false;
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (runs[i].descending)
      std::reverse(runs[i].begin, runs[i].end);
  }
  if (count == 1)
    return true;

  // The longest run moves to the end and the others to the scratch space;
  // the merge then writes from the front, never past the next line of the
  // longest run that it has still to read, since the others hold only
  // `others` lines.
  std::vector<EntrySource> sources;
  sources.reserve(count);
  LineEntry* waiting = scratch;
  for (std::size_t i = 0; i < count; ++i) {
    if (&runs[i] == longest)
      continue;
    const LineEntry* const from = waiting;
    waiting = std::copy(runs[i].begin, runs[i].end, waiting);
    sources.emplace_back(lines, from, waiting);
  }
  LineEntry* const longestBegin = begin + others;
  std::memmove(longestBegin, longest->begin,
               static_cast<std::size_t>(longest->end - longest->begin) * sizeof(LineEntry));
  sources.emplace_back(lines, longestBegin, end);

  std::vector<LineSource*> order;
  order.reserve(sources.size());
  for (EntrySource& source : sources)
    order.push_back(&source);
  LoserTree tree(std::move(order));
  LineEntry* out = begin;
  std::string_view line;
  while (tree.next(line)) {
    *out++ = sources[tree.source()].head();
    tree.pop();
  }
  return true;
}

}  // namespace linesort
