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
// the group instead of a byte-by-byte comparison at every step. Small
// ranges use insertion sort. The bounds on the work and why they hold are
// in doc/sort-bounds.md.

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
// The guess is where all but one sampled line in this many have left the
// run, so that a pass leaves about that share of its lines to the next.
constexpr std::ptrdiff_t kGoOnShare = 8;
// Partitions per range and depth that may split off less than an eighth
// before the range is sorted by radix instead.
constexpr int kBadPartitions = 4;
// A line that leaves the shared run before the guess carries the place it
// leaves at as its key for a while: below the reference line's bytes
// there, or above them.
constexpr std::uint64_t kLeavesAbove = std::uint64_t{1} << 32;

// xorshift64*: where pivots and samples are taken, so that no order of
// the lines, made in advance, can steer them.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    // splitmix64 spreads any seed, 0 included, over the state.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state_ = (z ^ (z >> 31)) | 1;
  }
  // A number below `bound`, which is above 0.
  std::ptrdiff_t below(std::ptrdiff_t bound) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t bits = state_ * 0x2545F4914F6CDD1Dull;
    const auto range = static_cast<std::uint64_t>(bound);
    // A multiplication instead of a division, for the ranges there are.
    if (range <= 0xFFFFFFFF)
      return static_cast<std::ptrdiff_t>((bits >> 32) * range >> 32);
    return static_cast<std::ptrdiff_t>(bits % range);
  }

 private:
  std::uint64_t state_;
};

class Sorter {
 public:
  Sorter(const LineStore& lines, int budgetLimit, SortWork* work, std::uint64_t seed)
      : lines_(lines), budgetLimit_(budgetLimit), work_(work), random_(seed) {}

  int budgetFor() const { return std::min(budgetLimit_, kBadPartitions); }

  // Sorts [begin, end), whose lines agree on their first `depth` bytes and
  // whose keys are the words at `depth`. Every recursion takes at most half
  // of the range it comes from, and the rest goes round the loop, so the
  // stack holds O(log n) frames.
  //
  // Pivots are medians of keys at random places, so a partition splits off
  // less than an eighth of its range only by bad luck, whatever the order.
  // `budget` counts the partitions that still may; when it is spent, the
  // range is sorted by radix over its keys: eight passes at most, in place,
  // linear in the entries. So the worst case at one depth is
  // O(n log n) key comparisons in partitions that take an eighth or more
  // off, at most kBadPartitions passes over an entry in ones that do not,
  // and O(8 n) radix work, all in sequential passes over the entries.
  void sort(LineEntry* begin, LineEntry* end, std::size_t depth, int budget) {
    for (;;) {
      const std::ptrdiff_t size = end - begin;
      if (size <= kInsertionSortSize || budget == 0) {
        if (size <= kInsertionSortSize)
          insertionSortByKey(begin, end);
        else
          radixSortByKey(begin, end, 56);
        if (!keepLongestRun(begin, end, depth) || !moveDeeper(begin, end, depth))
          return;
        budget = budgetFor();
        continue;
      }
      const std::uint64_t pivot = choosePivot(begin, size);
      LineEntry* const lessEnd =
          partition(begin, end, [pivot](std::uint64_t key) { return key < pivot; });
      if (lessEnd != begin) {
        budget -= std::min(lessEnd - begin, end - lessEnd) < size / 8;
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
      budget -= equalEnd - begin < size / 8;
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
        budget = budgetFor();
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
  void sortDeeper(LineEntry* begin, LineEntry* end, std::size_t depth) {
    if (moveDeeper(begin, end, depth))
      sort(begin, end, depth, budgetFor());
  }

  // Takes the range, whose keys are equal and go on, to a depth where keys
  // differ. Lines that share a long run (log records, paths) would need a
  // pass per key word to get there, so a line of the group drawn at random
  // becomes the reference, a sample of the others guesses how far most of
  // them go along with it, and one pass compares every line with it up to
  // the guess: the lines that agree that far get their keys there, and
  // those that leave the run earlier are sorted at once by where and which
  // way they leave. Of the parts this makes, the largest is left in
  // [begin, end) at `depth` for the caller, the others are sorted here;
  // false when nothing is left to sort.
  //
  // Bounds (doc/sort-bounds.md): the passes and the sample read O(D) bytes
  // of the lines, D the sum of their distinguishing prefixes, however the
  // lines are placed; a line is in at most D(line) / 7 passes, and in an
  // expected O(log m) passes over the groups of m lines that share one run,
  // however far apart the places where they leave it.
  bool moveDeeper(LineEntry*& begin, LineEntry*& end, std::size_t& depth) {
    if (end - begin < 2)
      return false;
    for (;;) {
      std::swap(*begin, begin[random_.below(end - begin)]);
      const std::size_t known = depth + LineStore::kKeyBytes;
      const std::size_t guess = guessSharedRun(begin, end, known);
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

  // How far the lines of [begin, end) go along with the first, as a
  // sample of the others at random places tells, at least `known`, as far
  // as every line is long and agrees with the first: the place that all
  // but one sampled line in kGoOnShare reach, or, where as many sampled
  // lines leave the first at one place before it, that place. There the
  // group branches, and partitions split the branches at once by their
  // keys; lines that leave at places spread out are rather placed by
  // where they leave. The span compared doubles from round to round for
  // the lines that agreed through the last, so that a few sampled lines
  // that share a long run cost no more than the pass that follows will
  // compare of them anyway.
  std::size_t guessSharedRun(const LineEntry* begin, const LineEntry* end, std::size_t known) {
    struct Sampled {
      const char* bytes;
      std::size_t length;
      std::size_t agreed;
    };
    Sampled sample[kSample];
    const std::ptrdiff_t size = end - begin;
    const std::ptrdiff_t taken = std::min(size - 1, kSample);
    for (std::ptrdiff_t i = 0; i < taken; ++i) {
      const LineEntry& entry =
          size - 1 <= kSample ? begin[i + 1] : begin[1 + random_.below(size - 1)];
      sample[i] = {lines_.data(entry), entry.length(), known};
      prefetch(sample[i].bytes + known);
    }
    // How many sampled lines may go on past the guess, and how many make
    // a branch.
    const std::ptrdiff_t goingOn = (taken + kGoOnShare - 1) / kGoOnShare;
    const char* const first = lines_.data(*begin);
    const std::size_t firstLength = begin->length();
    std::size_t shared = known;
    std::ptrdiff_t alive = taken;  // sampled lines that agree through `shared`
    std::uint64_t compared = 0;
    for (std::size_t span = kFirstSampleSpan; shared < firstLength; span *= 2) {
      const std::size_t goal = std::min(firstLength, shared + span);
      for (std::ptrdiff_t i = 0; i < alive; ++i) {
        Sampled& line = sample[i];
        line.agreed = shared + commonLength(first + shared, line.bytes + shared,
                                            std::min(goal, line.length) - shared);
        compared += line.agreed - shared;
      }
      const std::ptrdiff_t through =
          std::partition(sample, sample + alive,
                         [goal](const Sampled& line) { return line.agreed == goal; }) -
          sample;
      // The places where the others left, in order.
      std::size_t left[kSample];
      const std::ptrdiff_t leaving = alive - through;
      for (std::ptrdiff_t i = 0; i < leaving; ++i)
        left[i] = sample[through + i].agreed;
      std::sort(left, left + leaving);
      for (std::ptrdiff_t i = 0; i + goingOn <= leaving; ++i) {
        if (left[i] == left[i + goingOn - 1]) {
          count(compared, 0);
          return left[i];
        }
      }
      if (through < goingOn) {
        count(compared, 0);
        return left[leaving - (goingOn - through)];
      }
      alive = through;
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
                   std::size_t& depth) {
    // Leavers often leave at a few places only: radix passes over such keys
    // cost a count each.
    radixSortByKey(sharedEnd, end, 56);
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
        sort(run, runEnd, place, budgetFor());
    });
    if (largest != sharedBegin)
      sort(sharedBegin, sharedEnd, guess, budgetFor());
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

  // Small ranges and the radix fallback order by key only; the runs of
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

  // Orders [begin, end) by key, a byte of the keys at a time from the
  // byte at `shift`, the most significant first (American flag sort): a
  // pass counts the bytes, a second moves each entry into its bucket in
  // place, and each bucket goes on with the next byte; a byte that all
  // keys share costs the count only. Eight bytes, so an entry is moved by
  // at most eight passes, and a pass over m entries costs O(m + 256), in
  // buckets of more than kInsertionSortSize entries: linear in all.
  static void radixSortByKey(LineEntry* begin, LineEntry* end, int shift) {
    const auto digit = [&shift](const LineEntry& entry) {
      return static_cast<unsigned>(entry.key >> shift) & 0xFF;
    };
    std::ptrdiff_t counts[256];
    for (;; shift -= 8) {
      const std::ptrdiff_t size = end - begin;
      if (size <= kInsertionSortSize) {
        insertionSortByKey(begin, end);
        return;
      }
      std::fill(std::begin(counts), std::end(counts), 0);
      for (const LineEntry* entry = begin; entry != end; ++entry)
        ++counts[digit(*entry)];
      if (counts[digit(*begin)] != size)
        break;
      if (shift == 0)
        return;
    }
    LineEntry* heads[256];
    LineEntry* ends[256];
    LineEntry* at = begin;
    for (unsigned bucket = 0; bucket < 256; ++bucket) {
      heads[bucket] = at;
      at += counts[bucket];
      ends[bucket] = at;
    }
    // An entry taken from a bucket's head goes to the head of its own
    // bucket, whose entry goes on in turn, until one belongs where the
    // first came from.
    for (unsigned bucket = 0; bucket < 256; ++bucket) {
      while (heads[bucket] != ends[bucket]) {
        LineEntry moving = *heads[bucket];
        for (unsigned to = digit(moving); to != bucket; to = digit(moving))
          std::swap(moving, *heads[to]++);
        *heads[bucket]++ = moving;
      }
    }
    if (shift == 0)
      return;
    LineEntry* from = begin;
    for (LineEntry* const bucketEnd : ends) {
      if (bucketEnd - from > 1)
        radixSortByKey(from, bucketEnd, shift - 8);
      from = bucketEnd;
    }
  }

  // For a range in key order: sorts each run of equal keys that go on by
  // its later words, but the longest, which it leaves in [begin, end) for
  // the caller; false when there is none.
  bool keepLongestRun(LineEntry*& begin, LineEntry*& end, std::size_t depth) {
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

  // Median of three keys, one from each third of the range, or for
  // larger ranges the median of three such medians, one key from each
  // ninth; each at a random place in its part. Sorted, reversed and organ
  // pipe ranges then split evenly as random ones do, and an order made
  // against the pivots' places has none to aim at.
  std::uint64_t choosePivot(const LineEntry* begin, std::ptrdiff_t size) {
    if (size < kNintherSize) {
      const std::ptrdiff_t third = size / 3;
      return median(begin[random_.below(third)].key, begin[third + random_.below(third)].key,
                    begin[2 * third + random_.below(third)].key);
    }
    const std::ptrdiff_t ninth = size / 9;
    const auto at = [&](std::ptrdiff_t part) {
      return begin[part * ninth + random_.below(ninth)].key;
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
  Random random_;
};

}  // namespace

void sortLinesWithBudget(LineStore& lines, int partitionBudget, SortWork* work,
                         std::uint64_t seed) {
  const std::span<LineEntry> entries = lines.entries();
  Sorter sorter(lines, partitionBudget, work, seed);
  LineEntry* const begin = entries.data();
  LineEntry* const end = begin + entries.size();
  if (!sorter.inOrderAlready(begin, end))
    sorter.sort(begin, end, 0, sorter.budgetFor());
}

void sortLines(LineStore& lines) {
  // Where the entries and the stack lie differs from run to run, with
  // addresses laid out at random, and costs no call to the system.
  int onTheStack = 0;
  const auto seed =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&onTheStack)) ^
      std::rotl(
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(lines.entries().data())), 32);
  sortLinesWithBudget(lines, std::numeric_limits<int>::max(), nullptr, seed);
}

}  // namespace linesort
