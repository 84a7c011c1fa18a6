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
// How far ahead the passes over a group ask for a line's bytes: enough
// lines to hide the memory latency, few enough to stay in the cache.
constexpr std::ptrdiff_t kPrefetchDistance = 16;
// Lines of a group sampled to guess the run the group shares, and the
// bytes the first round of that guess compares.
constexpr std::ptrdiff_t kSample = 64;
constexpr std::size_t kFirstSampleSpan = 64;
// A line that leaves the shared run before the guess carries the place it
// leaves at as its key for a while: below the first line's bytes there,
// or above them.
constexpr std::uint64_t kLeavesAbove = std::uint64_t{1} << 32;

class Sorter {
 public:
  Sorter(const LineStore& lines, int budgetLimit, SortWork* work)
      : lines_(lines), budgetLimit_(budgetLimit), work_(work) {}

  // Twice the depth of a balanced partition tree, as introsort allows.
  int budgetFor(std::ptrdiff_t size) const {
    return std::min(budgetLimit_,
                    2 * static_cast<int>(std::bit_width(static_cast<std::size_t>(size))));
  }

  // Sorts [begin, end), whose lines agree on their first `depth` bytes and
  // whose keys are the words at `depth`. Every recursion takes at most half
  // of the range it comes from, and the rest goes round the loop, so the
  // stack holds O(log n) frames.
  void sort(LineEntry* begin, LineEntry* end, std::size_t depth, int budget) const {
    for (;;) {
      const std::ptrdiff_t size = end - begin;
      if (size <= kInsertionSortSize || budget == 0) {
        if (size <= kInsertionSortSize)
          insertionSortByKey(begin, end);
        else
          heapSortByKey(begin, end);
        if (!keepLongestRun(begin, end, depth) || !moveDeeper(begin, end, depth))
          return;
        budget = budgetFor(end - begin);
        continue;
      }
      --budget;
      const std::uint64_t pivot = choosePivot(begin, size);
      LineEntry* const lessEnd =
          partition(begin, end, [pivot](std::uint64_t key) { return key < pivot; });
      if (lessEnd != begin) {
        // The pivot's own entry is on the right, so both sides shrink.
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
  // puts a reversed range right. It compares neighbours only as far as
  // they agree, which is within the distinguishing prefix of each.
  bool inOrderAlready(LineEntry* begin, LineEntry* end) const {
    bool ascending = true;
    bool descending = true;
    for (LineEntry* next = begin + (begin != end); next < end && (ascending || descending);
         ++next) {
      ascending = ascending && !less(*next, next[-1]);
      descending = descending && !less(next[-1], *next);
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

  // Takes the range, whose keys are equal and go on, to a depth where keys
  // differ. Lines that share a long run (log records, paths) would need a
  // pass per key word to get there, so a sample of the group guesses the
  // run and one pass compares every line with the first up to the guess:
  // the lines that agree that far get their keys there, and those that
  // leave the run earlier are sorted at once by where and which way they
  // leave. Of the parts this makes, the largest is left in [begin, end) at
  // `depth` for the caller, the others are sorted here; false when nothing
  // is left to sort.
  //
  // What the passes read is bounded whatever the order of the lines and
  // however wrong the guess. Let D be the sum of the lines' distinguishing
  // prefixes, each one byte more than the longest run that its line shares
  // with another line. A pass compares a line from the group's depth on, up
  // to the guess or to where the line leaves the first, whichever comes
  // first: bytes of a run that the line shares with the first, so inside its
  // distinguishing prefix. And the line comes out of the pass at that very
  // depth (in the part that shares the guess, or among the lines that leave
  // where it leaves), which is where its next pass begins: no byte of a line
  // is compared by two passes. A pass also reads a key word per line, and as
  // it is made only for a group whose keys were equal, it takes every line
  // at least a key word (7 bytes) deeper: a line is in at most D(line) / 7
  // passes. The sample's first round reads at most kFirstSampleSpan bytes of
  // a sampled line, and each later round doubles the span after a round in
  // which every sampled line agreed, so the sample reads at most twice what
  // the pass then compares of those lines, plus kFirstSampleSpan each. In
  // all, the passes read O(D) bytes. Partitions and heapsort compare cached
  // key words and read no bytes of the lines: at most O(m log m) words for a
  // range of m lines at one depth; sorting leavers by place costs as much
  // for those lines.
  bool moveDeeper(LineEntry*& begin, LineEntry*& end, std::size_t& depth) const {
    if (end - begin < 2)
      return false;
    for (;;) {
      const std::size_t known = depth + LineStore::kKeyBytes;
      const std::size_t guess = sharedInSample(begin, end, known);
      const Split split = splitAtGuess(begin, end, known, guess);
      if (split.sharedEnd != end)
        return sortLeavers(begin, end, split.sharedEnd, guess, depth);
      depth = guess;
      if (split.keysDiffer)
        return true;
      if ((begin->key & 0xFF) != LineStore::kKeyContinues)
        return false;
    }
  }

  // How many leading bytes the lines of a sample of [begin, end) share with
  // the first, at least `known`: every line is that long and agrees on
  // those bytes. The span compared doubles from round to round, so that a
  // few sampled lines that share a long run cost no more than the pass
  // that follows will compare of them anyway.
  std::size_t sharedInSample(const LineEntry* begin, const LineEntry* end,
                             std::size_t known) const {
    const std::ptrdiff_t size = end - begin;
    const std::ptrdiff_t step = std::max<std::ptrdiff_t>(1, size / kSample);
    for (std::ptrdiff_t i = 0; i < size; i += step)
      prefetch(lines_.data(begin[i]) + known);
    const char* const first = lines_.data(*begin);
    const std::size_t firstLength = begin->length();
    std::size_t shared = known;
    std::uint64_t compared = 0;
    for (std::size_t span = kFirstSampleSpan; shared < firstLength; span *= 2) {
      const std::size_t goal = std::min(firstLength, shared + span);
      std::size_t reach = goal;
      for (std::ptrdiff_t i = step; i < size && reach != shared; i += step) {
        const LineEntry& entry = begin[i];
        reach = shared + commonLength(first + shared, lines_.data(entry) + shared,
                                      std::min(reach, entry.length()) - shared);
        compared += reach - shared;
      }
      if (reach != goal) {
        count(compared, 0);
        return reach;
      }
      shared = goal;
    }
    count(compared, 0);
    return shared;
  }

  struct Split {
    // [begin, sharedEnd) share the guessed run; the rest left it earlier.
    LineEntry* sharedEnd;
    // Whether the keys of the lines that share it differ.
    bool keysDiffer;
  };

  // The pass over a group, whose lines agree with the first on their first
  // `known` bytes: compares each line with the first up to `guess`. A line
  // that agrees that far gets its key at `guess` and moves to the front;
  // one that leaves before gets the place it leaves at as its key
  // (leaverKey) and goes behind.
  Split splitAtGuess(LineEntry* begin, LineEntry* end, std::size_t known, std::size_t guess) const {
    for (LineEntry* entry = begin; entry != end && entry - begin < kPrefetchDistance; ++entry)
      prefetch(lines_.data(*entry) + known);
    const char* const first = lines_.data(*begin);
    const std::uint64_t firstKey = LineStore::keyOf(first + guess, begin->length() - guess);
    std::uint64_t differences = 0;
    const std::size_t span = guess - known;
    if (span == 0) {
      // Nothing to check: every line is `known` long and agrees that far.
      for (LineEntry* entry = begin; entry != end; ++entry) {
        if (end - entry > kPrefetchDistance)
          prefetch(lines_.data(entry[kPrefetchDistance]) + guess);
        entry->key = LineStore::keyOf(lines_.data(*entry) + guess, entry->length() - guess);
        differences |= entry->key ^ firstKey;
      }
      count(0, static_cast<std::uint64_t>(end - begin));
      return {end, differences != 0};
    }
    std::uint64_t compared = 0;
    LineEntry* shared = begin;
    for (LineEntry* entry = begin; entry != end; ++entry) {
      if (end - entry > kPrefetchDistance)
        prefetch(lines_.data(entry[kPrefetchDistance]) + known);
      LineEntry line = *entry;
      const char* const bytes = lines_.data(line);
      const std::size_t length = line.length();
      const std::size_t agreed =
          commonLength(first + known, bytes + known, std::min(span, length - known));
      compared += agreed;
      // Agreeing on the whole span, the line is at least `guess` long.
      const bool sharesGuess = agreed == span;
      if (sharesGuess) {
        line.key = LineStore::keyOf(bytes + guess, length - guess);
        differences |= line.key ^ firstKey;
      } else {
        line.key = leaverKey(first, bytes, length, known + agreed);
      }
      // Without a branch on the outcome, as in partition().
      *entry = *shared;
      *shared = line;
      shared += sharesGuess;
    }
    count(compared, static_cast<std::uint64_t>(end - begin));
    return {shared, differences != 0};
  }

  // The key of a line that agrees with the first line of its group on
  // exactly `at` bytes, fewer than the first has. A line below the first
  // there comes before every line that shares more with the first, one
  // above comes after them all; so the lines below sort by ascending `at`,
  // those above by descending `at`, and the lines that share the guessed
  // run sit between the two.
  static std::uint64_t leaverKey(const char* first, const char* bytes, std::size_t length,
                                 std::size_t at) {
    const bool below = at == length || static_cast<unsigned char>(bytes[at]) <
                                           static_cast<unsigned char>(first[at]);
    return below ? at : kLeavesAbove + (LineStore::kMaxLineLength - at);
  }

  static std::size_t placeOf(std::uint64_t leaverKey) {
    return leaverKey < kLeavesAbove
               ? static_cast<std::size_t>(leaverKey)
               : LineStore::kMaxLineLength - static_cast<std::size_t>(leaverKey - kLeavesAbove);
  }

  // After splitAtGuess() found lines that leave the shared run: puts the
  // leavers below in front of the lines that share the run and those above
  // behind, in the order of their places; lines that leave at the same
  // place and the same way form a part that shares that many bytes. Sorts
  // every part but the largest, which it leaves in [begin, end) at `depth`.
  bool sortLeavers(LineEntry*& begin, LineEntry*& end, LineEntry* sharedEnd, std::size_t guess,
                   std::size_t& depth) const {
    const auto byKey = [](const LineEntry& a, const LineEntry& b) { return a.key < b.key; };
    std::sort(sharedEnd, end, byKey);
    LineEntry* const belowEnd = std::partition_point(
        sharedEnd, end, [](const LineEntry& entry) { return entry.key < kLeavesAbove; });
    LineEntry* const sharedBegin = std::rotate(begin, sharedEnd, belowEnd);
    sharedEnd = sharedBegin + (sharedEnd - begin);

    // The largest part first, so that every other one can be sorted at once.
    LineEntry* largest = sharedBegin;
    LineEntry* largestEnd = sharedEnd;
    forEachPlace(begin, sharedBegin, sharedEnd, end, [&](LineEntry* run, LineEntry* runEnd) {
      if (runEnd - run > largestEnd - largest) {
        largest = run;
        largestEnd = runEnd;
      }
    });
    std::size_t largestDepth = guess;
    forEachPlace(begin, sharedBegin, sharedEnd, end, [&](LineEntry* run, LineEntry* runEnd) {
      if (runEnd - run < 2)
        return;
      const std::size_t place = placeOf(run->key);
      for (LineEntry* entry = run; entry != runEnd; ++entry)
        entry->key = LineStore::keyOf(lines_.data(*entry) + place, entry->length() - place);
      count(0, static_cast<std::uint64_t>(runEnd - run));
      if (run == largest)
        largestDepth = place;
      else
        sort(run, runEnd, place, budgetFor(runEnd - run));
    });
    if (largest != sharedBegin)
      sort(sharedBegin, sharedEnd, guess, budgetFor(sharedEnd - sharedBegin));
    begin = largest;
    end = largestEnd;
    depth = largestDepth;
    return end - begin > 1;
  }

  // Calls `visit` for each run of leavers with equal keys in [begin,
  // sharedBegin) and [sharedEnd, end).
  template <class Visit>
  static void forEachPlace(LineEntry* begin, LineEntry* sharedBegin, LineEntry* sharedEnd,
                           LineEntry* end, Visit visit) {
    for (auto [from, to] : {std::pair{begin, sharedBegin}, std::pair{sharedEnd, end}}) {
      for (LineEntry* run = from; run != to;) {
        LineEntry* runEnd = run + 1;
        while (runEnd != to && runEnd->key == run->key)
          ++runEnd;
        visit(run, runEnd);
        run = runEnd;
      }
    }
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
  // The full line order, for entries whose keys are the words at the
  // lines' starts.
  bool less(const LineEntry& a, const LineEntry& b) const {
    return LineStore::lineLess(a.key, lines_.bytes(a), b.key, lines_.bytes(b));
  }

  // Small ranges and the heapsort fallback order by key only; the runs of
  // equal keys that go on then take their later words (keepLongestRun).
  // Comparing bytes in place instead would cost a cache miss and a byte
  // loop per comparison, and bytes that no pass has made known.
  static void insertionSortByKey(LineEntry* begin, LineEntry* end) {
    for (LineEntry* next = begin; next != end; ++next) {
      const LineEntry moving = *next;
      LineEntry* hole = next;
      while (hole != begin && moving.key < hole[-1].key) {
        *hole = hole[-1];
        --hole;
      }
      *hole = moving;
    }
  }

  static void heapSortByKey(LineEntry* begin, LineEntry* end) {
    const auto byKey = [](const LineEntry& a, const LineEntry& b) { return a.key < b.key; };
    std::make_heap(begin, end, byKey);
    std::sort_heap(begin, end, byKey);
  }

  // For a range in key order: sorts each run of equal keys that go on by
  // its later words, but the longest, which it leaves in [begin, end) for
  // the caller; false when there is none.
  bool keepLongestRun(LineEntry*& begin, LineEntry*& end, std::size_t depth) const {
    LineEntry* longest = nullptr;
    LineEntry* longestEnd = nullptr;
    for (LineEntry* run = begin; run != end;) {
      LineEntry* runEnd = run + 1;
      while (runEnd != end && runEnd->key == run->key)
        ++runEnd;
      if (runEnd - run > 1 && (run->key & 0xFF) == LineStore::kKeyContinues) {
        if (longest == nullptr) {
          longest = run;
          longestEnd = runEnd;
        } else if (runEnd - run > longestEnd - longest) {
          sortDeeper(longest, longestEnd, depth);
          longest = run;
          longestEnd = runEnd;
        } else {
          sortDeeper(run, runEnd, depth);
        }
      }
      run = runEnd;
    }
    if (longest == nullptr)
      return false;
    begin = longest;
    end = longestEnd;
    return true;
  }

  static std::uint64_t median(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  }

  // Median of three keys, or for larger ranges the median of three such
  // medians. The keys are spread evenly inside the range, away from its
  // ends, and each median of three takes one from each third of it: that
  // keeps sorted, reversed and organ-pipe inputs balanced. The partition
  // below moves the last entry of its right part to the front and the first
  // into the middle, so the ends of the parts it leaves hold extremes; and
  // triples from the start, the middle and the end of an organ pipe are its
  // two low flanks and its peak, whose median falls near a quartile, again
  // in every part, until the budget runs out.
  static std::uint64_t choosePivot(const LineEntry* begin, std::ptrdiff_t size) {
    if (size < kNintherSize)
      return median(begin[size / 4].key, begin[size / 2].key, begin[3 * size / 4].key);
    const auto at = [begin, size](std::ptrdiff_t ninth) {
      return begin[(2 * ninth + 1) * size / 18].key;
    };
    return median(median(at(0), at(3), at(6)), median(at(1), at(4), at(7)),
                  median(at(2), at(5), at(8)));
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

  // Adds a pass's work to the count, where there is one.
  void count(std::uint64_t bytesCompared, std::uint64_t lineVisits) const {
    if (work_ != nullptr) {
      work_->bytesCompared += bytesCompared;
      work_->lineVisits += lineVisits;
    }
  }

  const LineStore& lines_;
  int budgetLimit_;
  SortWork* work_;
};

}  // namespace

void sortLinesWithBudget(LineStore& lines, int partitionBudget, SortWork* work) {
  const std::span<LineEntry> entries = lines.entries();
  const Sorter sorter(lines, partitionBudget, work);
  LineEntry* const begin = entries.data();
  LineEntry* const end = begin + entries.size();
  if (!sorter.inOrderAlready(begin, end))
    sorter.sort(begin, end, 0, sorter.budgetFor(end - begin));
}

void sortLines(LineStore& lines) {
  sortLinesWithBudget(lines, std::numeric_limits<int>::max());
}

}  // namespace linesort
