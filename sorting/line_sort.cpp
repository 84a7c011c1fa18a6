#include "sorting/line_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "sorting/prefetch.h"

// A multikey quicksort over key words: each entry caches one word of its
// line (LineStore::keyOf), partitions compare only those words, and a
// group whose words are all equal moves on to the next word of its lines.
// Short random lines are thus sorted almost entirely inside the entry
// array, and a long run that a group of lines shares costs one pass over
// the group instead of a byte-by-byte comparison at every step. A
// partition budget per word depth, as in introsort, falls back to heapsort
// so that no input makes the sort quadratic; small ranges use insertion
// sort.

namespace linesort {
namespace {

constexpr std::ptrdiff_t kInsertionSortSize = 32;
constexpr std::ptrdiff_t kNintherSize = 128;
// How far ahead the refresh pass asks for a line's bytes: enough lines to
// hide the memory latency, few enough to stay in the cache.
constexpr std::ptrdiff_t kPrefetchDistance = 16;

class Sorter {
 public:
  Sorter(const LineStore& lines, int budgetLimit) : lines_(lines), budgetLimit_(budgetLimit) {}

  // Twice the depth of a balanced partition tree, as introsort allows.
  int budgetFor(std::ptrdiff_t size) const {
    return std::min(budgetLimit_,
                    2 * static_cast<int>(std::bit_width(static_cast<std::size_t>(size))));
  }

  // Sorts [begin, end), whose lines agree on their first `depth` bytes and
  // whose keys are the words at `depth`.
  void sort(LineEntry* begin, LineEntry* end, std::size_t depth, int budget) const {
    for (;;) {
      const std::ptrdiff_t size = end - begin;
      if (size <= kInsertionSortSize) {
        insertionSort(begin, end, depth);
        return;
      }
      if (budget == 0) {
        heapSort(begin, end, depth);
        return;
      }
      --budget;
      const std::uint64_t pivot = choosePivot(begin, size);
      LineEntry* const lessEnd =
          partition(begin, end, [pivot](std::uint64_t key) { return key < pivot; });
      if (lessEnd != begin) {
        // The pivot's own entry is on the right, so both sides shrink.
        // Recursing into the smaller side bounds the stack by log2(size).
        if (lessEnd - begin < end - lessEnd) {
          sort(begin, lessEnd, depth, budget);
          begin = lessEnd;
        } else {
          sort(lessEnd, end, depth, budget);
          end = lessEnd;
        }
        continue;
      }

      // Nothing is below the pivot: split off the entries equal to it.
      LineEntry* const equalEnd =
          partition(begin, end, [pivot](std::uint64_t key) { return key == pivot; });
      if ((pivot & 0xFF) != LineStore::kKeyContinues) {
        // Equal keys that end their lines: the lines are equal too.
        begin = equalEnd;
        continue;
      }
      if (equalEnd - begin < end - equalEnd) {
        sortDeeper(begin, equalEnd, depth);
        begin = equalEnd;
      } else {
        sort(equalEnd, end, depth, budget);
        end = equalEnd;
        if (!moveDeeper(begin, end, depth))
          return;
        budget = budgetFor(end - begin);
      }
    }
  }

  // Files are often sorted already, or sorted the other way round: one
  // pass, which stops at the first pair that fits neither, finds out and
  // puts a reversed range right.
  bool inOrderAlready(LineEntry* begin, LineEntry* end) const {
    bool ascending = true;
    bool descending = true;
    for (LineEntry* next = begin + (begin != end); next < end && (ascending || descending);
         ++next) {
      ascending = ascending && !less(*next, next[-1], 0);
      descending = descending && !less(next[-1], *next, 0);
    }
    if (!ascending && descending)
      std::reverse(begin, end);
    return ascending || descending;
  }

 private:
  // For a range whose keys are equal and go on.
  void sortDeeper(LineEntry* begin, LineEntry* end, std::size_t depth) const {
    if (moveDeeper(begin, end, depth))
      sort(begin, end, depth, budgetFor(end - begin));
  }

  // Gives the range, whose keys are equal and go on, the keys of a depth
  // where they differ. Lines that share a long run (log records, paths)
  // would need a pass per key word to get there, so the keys are taken at
  // once at the end of the run that a sample of the lines shares; the same
  // pass checks that every line shares it, and a second pass at the true
  // end of the run follows only when one does not. False when all the
  // lines are equal.
  bool moveDeeper(LineEntry* begin, LineEntry* end, std::size_t& depth) const {
    depth += LineStore::kKeyBytes;
    for (;;) {
      const std::size_t guess = sharedInSample(begin, end, depth);
      Refreshed refreshed = refreshKeys(begin, end, depth, guess);
      if (refreshed.shared < guess)
        refreshed = refreshKeys(begin, end, refreshed.shared, refreshed.shared);
      depth = refreshed.shared;
      if (!refreshed.allEqual)
        return true;
      if ((begin->key & 0xFF) != LineStore::kKeyContinues)
        return false;
      depth += LineStore::kKeyBytes;
    }
  }

  // How many leading bytes the lines of a sample of [begin, end) share, at
  // least `known`: every line is that long and agrees on those bytes.
  std::size_t sharedInSample(const LineEntry* begin, const LineEntry* end,
                             std::size_t known) const {
    constexpr std::ptrdiff_t kSample = 64;
    const std::ptrdiff_t step = std::max<std::ptrdiff_t>(1, (end - begin) / kSample);
    for (const LineEntry* entry = begin; entry < end; entry += step)
      prefetch(lines_.data(*entry) + known);
    const char* const first = lines_.data(*begin) + known;
    std::size_t shared = begin->length() - known;
    for (const LineEntry* entry = begin + step; entry < end && shared != 0; entry += step) {
      shared = commonLength(first, lines_.data(*entry) + known,
                            std::min(shared, entry->length() - known));
    }
    return known + shared;
  }

  struct Refreshed {
    bool allEqual;
    // How many leading bytes all the lines share, up to the keys' depth.
    std::size_t shared;
  };

  // Sets the keys at `depth` of [begin, end), whose lines share their first
  // `known` bytes, and checks in the same pass that they share everything
  // up to `depth` as well. When one does not, the keys are not set and
  // `shared` says where the shared run really ends.
  Refreshed refreshKeys(LineEntry* begin, LineEntry* end, std::size_t known,
                        std::size_t depth) const {
    for (LineEntry* entry = begin; entry != end && entry - begin < kPrefetchDistance; ++entry)
      prefetch(lines_.data(*entry) + known);
    const char* const first = lines_.data(*begin);
    const std::uint64_t firstKey = LineStore::keyOf(first + depth, begin->length() - depth);
    const std::size_t span = depth - known;
    std::size_t agreed = span;
    std::uint64_t differences = 0;
    for (LineEntry* entry = begin; entry != end; ++entry) {
      if (end - entry > kPrefetchDistance)
        prefetch(lines_.data(entry[kPrefetchDistance]) + known);
      const char* const bytes = lines_.data(*entry);
      const std::size_t length = entry->length();
      if (span != 0)
        agreed = commonLength(first + known, bytes + known, std::min(agreed, length - known));
      // Agreeing on the whole span, the line is at least `depth` long.
      if (agreed == span) {
        entry->key = LineStore::keyOf(bytes + depth, length - depth);
        differences |= entry->key ^ firstKey;
      }
    }
    return {differences == 0, known + agreed};
  }

  static std::size_t commonLength(const char* a, const char* b, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) {
        // The first differing byte in memory order.
        const std::uint64_t difference = x ^ y;
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(difference)
                                                                   : std::countl_zero(difference);
        return i + static_cast<std::size_t>(bit) / 8;
      }
    }
    while (i < size && a[i] == b[i])
      ++i;
    return i;
  }

 private:
  // The full line order, for entries whose keys are the words at `depth`.
  bool less(const LineEntry& a, const LineEntry& b, std::size_t depth) const {
    if (a.key != b.key)
      return a.key < b.key;
    if ((a.key & 0xFF) != LineStore::kKeyContinues)
      return false;
    const std::size_t from = depth + LineStore::kKeyBytes;
    const std::size_t aLength = a.length() - from;
    const std::size_t bLength = b.length() - from;
    const int order =
        std::memcmp(lines_.data(a) + from, lines_.data(b) + from, std::min(aLength, bLength));
    return order < 0 || (order == 0 && aLength < bLength);
  }

  // Insertion sort by key, then each run of equal keys that go on is
  // sorted by its next words. Comparing bytes in place instead would cost
  // a cache miss and a byte loop per comparison.
  void insertionSort(LineEntry* begin, LineEntry* end, std::size_t depth) const {
    for (LineEntry* next = begin + 1; next < end; ++next) {
      const LineEntry moving = *next;
      LineEntry* hole = next;
      while (hole != begin && moving.key < hole[-1].key) {
        *hole = hole[-1];
        --hole;
      }
      *hole = moving;
    }
    for (LineEntry* run = begin; run != end;) {
      LineEntry* runEnd = run + 1;
      while (runEnd != end && runEnd->key == run->key)
        ++runEnd;
      if (runEnd - run > 1 && (run->key & 0xFF) == LineStore::kKeyContinues)
        sortDeeper(run, runEnd, depth);
      run = runEnd;
    }
  }

  void heapSort(LineEntry* begin, LineEntry* end, std::size_t depth) const {
    const auto order = [this, depth](const LineEntry& a, const LineEntry& b) {
      return less(a, b, depth);
    };
    std::make_heap(begin, end, order);
    std::sort_heap(begin, end, order);
  }

  static std::uint64_t median(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  }

  // Median of three keys, or for larger ranges the median of three such
  // medians, which keeps sorted, reversed and organ-pipe inputs balanced.
  static std::uint64_t choosePivot(const LineEntry* begin, std::ptrdiff_t size) {
    const LineEntry* last = begin + size - 1;
    const LineEntry* middle = begin + size / 2;
    if (size < kNintherSize)
      return median(begin->key, middle->key, last->key);
    const std::ptrdiff_t step = size / 8;
    return median(median(begin[0].key, begin[step].key, begin[2 * step].key),
                  median(middle[-step].key, middle[0].key, middle[step].key),
                  median(last[-2 * step].key, last[-step].key, last[0].key));
  }

  // Moves the entries whose key satisfies `goesLeft` to the front and
  // returns the end of them. Without a branch on the comparison, so that
  // random keys cost no mispredictions. The entries that go left keep
  // their order, and the rest nearly do: lines stay close to the reading
  // order of the arena, which keeps the refresh passes cache-friendly.
  template <class Predicate>
  static LineEntry* partition(LineEntry* begin, LineEntry* end, Predicate goesLeft) {
    LineEntry* boundary = begin;
    for (LineEntry* next = begin; next != end; ++next) {
      const LineEntry entry = *next;
      const bool left = goesLeft(entry.key);
      *next = *boundary;
      *boundary = entry;
      boundary += left;
    }
    return boundary;
  }

  const LineStore& lines_;
  int budgetLimit_;
};

}  // namespace

void sortLinesWithBudget(LineStore& lines, int partitionBudget) {
  const std::span<LineEntry> entries = lines.entries();
  const Sorter sorter(lines, partitionBudget);
  LineEntry* const begin = entries.data();
  LineEntry* const end = begin + entries.size();
  if (!sorter.inOrderAlready(begin, end))
    sorter.sort(begin, end, 0, sorter.budgetFor(end - begin));
}

void sortLines(LineStore& lines) {
  sortLinesWithBudget(lines, std::numeric_limits<int>::max());
}

}  // namespace linesort
