#include "sorting/line_sort.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#include "sorting/branch_keys.h"
#include "sorting/common_length.h"
#include "sorting/key_order.h"
#include "sorting/natural_runs.h"
#include "sorting/prefetch.h"
#include "sorting/random_places.h"

// A multikey quicksort over key words: each entry caches one word of its
// line (LineStore::keyOf), partitions into less, equal and greater parts
// compare only those words, and an equal part whose words continue past
// them moves on to the next word of its lines. Short random lines are thus
// sorted almost entirely inside the entry array. Small ranges use
// insertion sort.
//
// The words used here are those of doc/sort-bounds.md, which gives the
// bounds on the work and why they hold: a *range* is sorted at a *depth*,
// the bytes its lines are known to share; a *group* is an equal part whose
// keys continue, so its lines share depth + 7 bytes; moveDeeper() takes a
// group past the prefix its lines share, comparing each line with a
// *reference* line to its LCP (the length of their longest common prefix)
// up to a *guess*; lines whose LCP falls short of the guess join the less
// part (their byte there is below the reference's, or they end) or the
// greater part, keyed by that LCP (lcpKey), and the lines with one LCP
// and one side form an *LCP part*, which shares that many bytes.

namespace linesort {
namespace {

// How far ahead the passes over a group ask for a line's bytes: enough
// lines to hide the memory latency, few enough to stay in the cache.
constexpr std::ptrdiff_t kPrefetchDistance = 16;
// Lines of a group sampled to guess the prefix the group shares, and the
// bytes the first round of that guess compares.
constexpr std::ptrdiff_t kSample = 64;
constexpr std::size_t kFirstSampleSpan = 64;
// The guess is where all but one sampled line in this many have left the
// reference, so that a pass leaves about that share of its lines to the
// next.
constexpr std::ptrdiff_t kPastGuessShare = 8;
// Partitions per range and depth that may split off less than an eighth
// before the range is sorted by radix instead.
constexpr int kBadPartitions = 4;
// The key of a line whose LCP with the reference falls short of the guess
// holds that LCP, plus this for a line in the greater part.
constexpr std::uint64_t kGreaterLcp = std::uint64_t{1} << 32;

class Sorter {
 public:
  Sorter(const LineStore& lines, int budgetLimit, SortWork* work, std::uint64_t seed)
      : lines_(lines), budgetLimit_(budgetLimit), work_(work), random_(seed) {}

  // Sorts a range whose keys are the words at its depth, and every group
  // that this leaves, depth after depth. Each call below takes at most
  // half of the range it comes from, and the rest goes round a loop, so
  // the stack holds O(log n) frames.
  void sortRange(Range range) {
    for (;;) {
      const std::optional<Range> group = sortAtDepth(range, std::min(budgetLimit_, kBadPartitions));
      if (!group)
        return;
      const std::optional<Range> deeper = moveDeeper(*group);
      if (!deeper)
        return;
      range = *deeper;
    }
  }

 private:
  void sortGroup(Range group) {
    if (const std::optional<Range> deeper = moveDeeper(group))
      sortRange(*deeper);
  }

  // Sorts the range at its depth but for one group, the largest left,
  // which it returns for the caller to take deeper.
  //
  // A range that arrives in key order, or in reverse, costs one pass. Else
  // pivots are medians of keys at random places, so a partition splits off
  // less than an eighth of its range only by bad luck, whatever the order.
  // `budget` counts the partitions that still may; when it is spent, the
  // range is sorted by radix over its keys: eight passes at most, in place,
  // linear in the entries. So the worst case at one depth is O(n log n) key
  // comparisons in partitions that take an eighth or more off, at most
  // kBadPartitions passes over an entry in ones that do not, and O(8 n)
  // radix work, all in sequential passes over the entries.
  std::optional<Range> sortAtDepth(Range range, int budget) {
    for (;;) {
      const std::ptrdiff_t size = range.size();
      // Insertion sort costs a pass for a small range in order anyway.
      if (size <= kInsertionSortSize) {
        insertionSortByKey(range.begin, range.end);
        return sortEqualKeyRunsButLongest(range);
      }
      const bool inKeyOrder = reverseIfDescending(range.begin, range.end);
      if (inKeyOrder || budget == 0) {
        if (!inKeyOrder)
          radixSortByKey(range.begin, range.end);
        return sortEqualKeyRunsButLongest(range);
      }
      const std::uint64_t pivot = choosePivot(random_, range.begin, size);
      LineEntry* const lessEnd = partitionByKey(range.begin, range.end,
                                                [pivot](std::uint64_t key) { return key < pivot; });
      const bool nothingLess = lessEnd == range.begin;
      // Nothing is below the pivot: split off the entries equal to it.
      LineEntry* const split =
          nothingLess ? partitionByKey(range.begin, range.end,
                                       [pivot](std::uint64_t key) { return key == pivot; })
                      : lessEnd;
      // An equal part, however large, goes deeper: only a small one is bad.
      const std::ptrdiff_t splitOff =
          nothingLess ? split - range.begin : std::min(split - range.begin, range.end - split);
      budget -= splitOff < size / 8;
      const Range left{range.begin, split, range.depth};
      const Range right{split, range.end, range.depth};
      if (!nothingLess) {
        // The pivot's own entry is on the right, so both sides shrink.
        const bool leftSmaller = left.size() < right.size();
        if (const std::optional<Range> group = sortAtDepth(leftSmaller ? left : right, budget))
          sortGroup(*group);
        range = leftSmaller ? right : left;
        continue;
      }
      if ((pivot & 0xFF) != LineStore::kKeyContinues) {
        // Equal keys that end their lines: the lines are equal too.
        range = right;
        continue;
      }
      if (left.size() < right.size()) {
        sortGroup(left);
        range = right;
        continue;
      }
      if (const std::optional<Range> group = sortAtDepth(right, budget))
        sortGroup(*group);
      return left;
    }
  }

  // Takes a group to a depth where keys differ. Lines that share a long
  // prefix (log records, paths) would need a pass per key word to get
  // there, so a line of the group drawn at random becomes the reference, a
  // sample of the others guesses how far most of them share its prefix,
  // and one pass compares every line with it up to the guess: the lines
  // that share that much get their keys there, and those whose LCP falls
  // short are sorted at once by their LCP and side. Of the parts this
  // makes, returns the largest for the caller to sort at its depth, having
  // sorted the others; nothing when nothing is left to sort.
  //
  // Bounds (doc/sort-bounds.md): the passes and the sample read O(D) bytes
  // of the lines, D the sum of their distinguishing prefixes, however the
  // lines are placed; a line is in at most D(line) / 7 passes, and in an
  // expected O(log m) passes over the groups of m lines that share one
  // prefix, however spread out their LCPs with it.
  std::optional<Range> moveDeeper(Range group) {
    if (group.size() < 2)
      return std::nullopt;
    for (;;) {
      std::swap(*group.begin, group.begin[random_.below(group.size())]);
      const std::size_t known = group.depth + LineStore::kKeyBytes;
      const Guess guess = guessSharedPrefix(group.begin, group.end, known);
      if (guess.atBranch) {
        const Branches branches =
            branchesOf(lines_.data(*group.begin), group.begin->length(), known, guess.taken,
                       [this](std::size_t i) {
                         return std::pair{sample_[i].bytes, sample_[i].length};
                       });
        if (branches.count != 0) {
          if (const std::optional<Range> keyed = keyAtBranches(group, branches))
            return keyed;
        }
      }
      const Split split = splitAtGuess(group.begin, group.end, known, guess.lcp);
      if (split.sharedEnd != group.end)
        return sortLcpParts(group, split.sharedEnd, guess.lcp);
      group.depth = guess.lcp;
      if (split.keysDiffer)
        return group;
      if ((group.begin->key & 0xFF) != LineStore::kKeyContinues)
        return std::nullopt;
    }
  }

  // How far the lines of [begin, end) share the prefix of the first, as a
  // sample of the others at random places tells, at least `known`, at most
  // the first's length: the length that all but one sampled line in
  // kPastGuessShare reach, or, where as many sampled lines have one LCP
  // with the first short of it, that LCP. There the group branches, and
  // partitions split the branches at once by their keys; lines whose LCPs
  // are spread out are rather sorted by their LCP. The span compared
  // doubles from round to round for the lines that shared all of the last,
  // so that a few sampled lines that share a long prefix cost no more than
  // the pass that follows will compare of them anyway.
  struct Guess {
    std::size_t lcp;
    // Whether sample_ holds `taken` lines that leave the reference at one
    // place before it: there the group may branch at a few places only.
    bool atBranch;
    std::size_t taken;
  };

  Guess guessSharedPrefix(const LineEntry* begin, const LineEntry* end, std::size_t known) {
    Sampled* const sample = sample_;
    const std::ptrdiff_t size = end - begin;
    const std::ptrdiff_t taken = std::min(size - 1, kSample);
    for (std::ptrdiff_t i = 0; i < taken; ++i) {
      const LineEntry& entry =
          size - 1 <= kSample ? begin[i + 1] : begin[1 + random_.below(size - 1)];
      sample[i] = {lines_.data(entry), entry.length(), known};
      prefetch(sample[i].bytes + known);
    }
    // How many sampled lines may share more than the guess, and how many
    // with one LCP make a branch.
    const std::ptrdiff_t pastGuess = (taken + kPastGuessShare - 1) / kPastGuessShare;
    const char* const first = lines_.data(*begin);
    const std::size_t firstLength = begin->length();
    std::size_t shared = known;
    std::ptrdiff_t alive = taken;  // sampled lines that share `shared` bytes with the first
    std::uint64_t compared = 0;
    for (std::size_t span = kFirstSampleSpan; shared < firstLength; span *= 2) {
      const std::size_t goal = std::min(firstLength, shared + span);
      for (std::ptrdiff_t i = 0; i < alive; ++i) {
        Sampled& line = sample[i];
        line.lcp = shared + commonLength(first + shared, line.bytes + shared,
                                         std::min(goal, line.length) - shared);
        compared += line.lcp - shared;
      }
      const std::ptrdiff_t through =
          std::partition(sample, sample + alive,
                         [goal](const Sampled& line) { return line.lcp == goal; }) -
          sample;
      // The LCPs of the others, in order.
      std::size_t lcps[kSample];
      const std::ptrdiff_t shorter = alive - through;
      for (std::ptrdiff_t i = 0; i < shorter; ++i)
        lcps[i] = sample[through + i].lcp;
      std::sort(lcps, lcps + shorter);
      for (std::ptrdiff_t i = 0; i + pastGuess <= shorter; ++i) {
        if (lcps[i] == lcps[i + pastGuess - 1]) {
          count(compared, 0);
          return {lcps[i], true, static_cast<std::size_t>(taken)};
        }
      }
      if (through < pastGuess) {
        count(compared, 0);
        return {lcps[shorter - (pastGuess - through)], false, 0};
      }
      alive = through;
      shared = goal;
    }
    count(compared, 0);
    return {shared, false, 0};
  }

  // The pass over a group whose sample branches at a few places only:
  // gives every line its key at them (BranchKeys) and returns the group at
  // their depth; or nothing when a line differs from the reference
  // elsewhere, and splitAtGuess() then gives every line a key anew.
  std::optional<Range> keyAtBranches(Range group, const Branches& branches) {
    const BranchKeys keys(lines_.data(*group.begin), branches);
    const auto fetch = [&](const LineEntry& entry) {
      prefetch(lines_.data(entry) + branches.start);
      prefetch(lines_.data(entry) + branches.end() + LineStore::kKeyBytes);
    };
    for (LineEntry* entry = group.begin;
         entry != group.end && entry - group.begin < kPrefetchDistance; ++entry)
      fetch(*entry);
    for (LineEntry* entry = group.begin; entry != group.end; ++entry) {
      if (group.end - entry > kPrefetchDistance)
        fetch(entry[kPrefetchDistance]);
      const std::optional<std::uint64_t> key = keys.keyOf(lines_.data(*entry), entry->length());
      if (!key) {
        count(0, static_cast<std::uint64_t>(entry - group.begin));
        return std::nullopt;
      }
      entry->key = *key;
    }
    count((branches.end() - branches.start) * static_cast<std::uint64_t>(group.size()),
          static_cast<std::uint64_t>(group.size()));
    return Range{group.begin, group.end, branches.depth()};
  }

  struct Split {
    // [begin, sharedEnd) share `guess` bytes with the reference; the rest
    // have shorter LCPs with it.
    LineEntry* sharedEnd;
    // Whether the keys of the lines that share the guess differ.
    bool keysDiffer;
  };

  // The pass over a group, whose lines share their first `known` bytes with
  // the first line, the reference: compares each line with it up to
  // `guess`. A line that shares that much gets its key at `guess` and moves
  // to the front; one with a shorter LCP gets that LCP as its key (lcpKey)
  // and goes behind.
  Split splitAtGuess(LineEntry* begin, LineEntry* end, std::size_t known, std::size_t guess) const {
    for (LineEntry* entry = begin; entry != end && entry - begin < kPrefetchDistance; ++entry)
      prefetch(lines_.data(*entry) + known);
    const char* const first = lines_.data(*begin);
    const std::uint64_t firstKey = LineStore::keyOf(first + guess, begin->length() - guess);
    std::uint64_t differences = 0;
    const std::size_t span = guess - known;
    if (span == 0) {
      // Nothing to check: every line is `known` long and shares that much.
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
      // Sharing the whole span, the line is at least `guess` long.
      const bool sharesGuess = agreed == span;
      if (sharesGuess) {
        line.key = LineStore::keyOf(bytes + guess, length - guess);
        differences |= line.key ^ firstKey;
      } else {
        line.key = lcpKey(first, bytes, length, known + agreed);
      }
      // Without a branch on the outcome, as in partitionByKey().
      *entry = *shared;
      *shared = line;
      shared += sharesGuess;
    }
    count(compared, static_cast<std::uint64_t>(end - begin));
    return {shared, differences != 0};
  }

  // The key of a line whose LCP with the reference is `lcp`, shorter than
  // the reference. A line that ends there or has a lower byte there is in
  // the less part: before every line that shares more with the reference;
  // one with a higher byte is in the greater part, after them all. So the
  // less part sorts by ascending LCP, the greater part by descending LCP,
  // and the lines that share the guess sit between the two.
  static std::uint64_t lcpKey(const char* reference, const char* bytes, std::size_t length,
                              std::size_t lcp) {
    const bool less = lcp == length || static_cast<unsigned char>(bytes[lcp]) <
                                           static_cast<unsigned char>(reference[lcp]);
    return less ? lcp : kGreaterLcp + (LineStore::kMaxLineLength - lcp);
  }

  static std::size_t lcpOf(std::uint64_t lcpKey) {
    return lcpKey < kGreaterLcp
               ? static_cast<std::size_t>(lcpKey)
               : LineStore::kMaxLineLength - static_cast<std::size_t>(lcpKey - kGreaterLcp);
  }

  // After splitAtGuess() found lines with LCPs short of the guess: puts the
  // less part in front of the lines that share the guess and the greater
  // part behind, each in the order of its LCPs; the lines with one LCP and
  // one side form an LCP part, which shares that many bytes. Sorts every
  // part but the largest, which it returns at its depth when it holds more
  // than one line.
  std::optional<Range> sortLcpParts(Range group, LineEntry* sharedEnd, std::size_t guess) {
    // The short LCPs are often few different ones: radix passes over such
    // keys cost a count each.
    radixSortByKey(sharedEnd, group.end);
    LineEntry* const lessEnd = std::partition_point(
        sharedEnd, group.end, [](const LineEntry& entry) { return entry.key < kGreaterLcp; });
    LineEntry* const sharedBegin = std::rotate(group.begin, sharedEnd, lessEnd);
    const Range shared{sharedBegin, sharedBegin + (sharedEnd - group.begin), guess};
    const Range less{group.begin, shared.begin, 0};
    const Range greater{shared.end, group.end, 0};

    // The largest part first, so that every other one can be sorted at once.
    Range largest = shared;
    forEachLcpPart(less, greater, [&](Range part) {
      if (part.size() > largest.size())
        largest = part;
    });
    forEachLcpPart(less, greater, [&](Range part) {
      if (part.size() < 2)
        return;
      for (LineEntry* entry = part.begin; entry != part.end; ++entry)
        entry->key =
            LineStore::keyOf(lines_.data(*entry) + part.depth, entry->length() - part.depth);
      count(0, static_cast<std::uint64_t>(part.size()));
      if (part.begin != largest.begin)
        sortRange(part);
    });
    if (largest.begin != shared.begin)
      sortRange(shared);
    if (largest.size() < 2)
      return std::nullopt;
    return largest;
  }

  // Calls `visit` for each LCP part of `less` and `greater`, ranges of
  // entries with LCP keys in order, with the depth of its LCP.
  template <class Visit>
  static void forEachLcpPart(Range less, Range greater, Visit visit) {
    for (const Range side : {less, greater}) {
      for (LineEntry* part = side.begin; part != side.end;) {
        LineEntry* partEnd = part + 1;
        while (partEnd != side.end && partEnd->key == part->key)
          ++partEnd;
        visit(Range{part, partEnd, lcpOf(part->key)});
        part = partEnd;
      }
    }
  }

  // For a range in key order: sorts each run of equal keys that continue
  // by its later words, but the longest, which it returns for the caller.
  // Small ranges and the radix fallback order by key only and leave those
  // runs to this: comparing bytes in place instead would cost a cache miss
  // and a byte loop per comparison, and bytes that no pass has made known.
  std::optional<Range> sortEqualKeyRunsButLongest(Range range) {
    std::optional<Range> longest;
    for (LineEntry* run = range.begin; run != range.end;) {
      LineEntry* runEnd = run + 1;
      while (runEnd != range.end && runEnd->key == run->key)
        ++runEnd;
      const Range group{run, runEnd, range.depth};
      if (group.size() > 1 && (run->key & 0xFF) == LineStore::kKeyContinues) {
        if (!longest) {
          longest = group;
        } else if (group.size() > longest->size()) {
          sortGroup(*longest);
          longest = group;
        } else {
          sortGroup(group);
        }
      }
      run = runEnd;
    }
    return longest;
  }

  // Adds a pass's work to the count, where there is one.
  void count(std::uint64_t bytes, std::uint64_t visits) const {
    if (work_ != nullptr)
      *work_ = {work_->bytesCompared + bytes, work_->lineVisits + visits};
  }

  // A line of the sample: its bytes and its LCP with the reference.
  struct Sampled {
    const char* bytes;
    std::size_t length;
    std::size_t lcp;
  };

  const LineStore& lines_;
  int budgetLimit_;
  SortWork* work_;
  RandomPlaces random_;
  // The lines of the latest guess's sample.
  Sampled sample_[kSample];
};

}  // namespace

void sortLinesWithBudget(LineStore& lines, int partitionBudget, SortWork* work,
                         std::uint64_t seed) {
  Sorter sorter(lines, partitionBudget, work, seed);
  LineEntry* const begin = lines.entries().data();
  LineEntry* const end = begin + lines.size();
  if (!mergeNaturalRuns(lines))
    sorter.sortRange({begin, end, 0});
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
