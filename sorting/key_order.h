// Orderings of entries by their key words alone: they never read the
// lines' bytes, so they run over the entry array at memory speed. The
// sort uses them at every depth; the runs of equal keys whose lines
// continue past them are then sorted by later words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "sorting/line_store.h"

namespace linesort {

// A run of entries and the depth at which it is sorted.
struct Range {
  LineEntry* begin;
  LineEntry* end;
  std::size_t depth;

  [[nodiscard]] std::ptrdiff_t size() const { return end - begin; }
};

// Ranges of at most this many entries are sorted by insertion.
inline constexpr std::ptrdiff_t kInsertionSortSize = 32;

inline void insertionSortByKey(LineEntry* begin, LineEntry* end) {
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

// Orders [begin, end) by key, a byte of the keys at a time from the byte
// at `shift`, the most significant first (American flag sort): a pass
// counts the bytes, a second moves each entry into its bucket in place,
// and each bucket continues with the next byte; a byte that all keys share
// costs the count only. Eight bytes, so an entry is moved by at most eight
// passes, and a pass over m entries costs O(m + 256), in buckets of more
// than kInsertionSortSize entries: linear in all.
inline void radixSortByKey(LineEntry* begin, LineEntry* end, int shift = 56) {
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
  // bucket, whose entry moves on in turn, until one belongs where the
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

// Moves the entries whose key satisfies `goesLeft` to the front and
// returns the end of them. Without a branch on the comparison, so that
// random keys cost no mispredictions. The entries that go left keep
// their order, and the rest nearly do: lines stay close to the reading
// order of the arena, which keeps the passes over their bytes
// cache-friendly.
template <class Predicate>
LineEntry* partitionByKey(LineEntry* begin, LineEntry* end, Predicate goesLeft) {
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

// Puts [begin, end) in ascending key order if its keys descend (equal
// neighbours allowed), and returns whether its keys ascend now; a range in
// neither order is left as it is, found at the first pair that fits
// neither, which in random keys comes within a few entries.
[[nodiscard]] inline bool reverseIfDescending(LineEntry* begin, LineEntry* end) {
  if (end - begin < 2)
    return true;
  const LineEntry* next = begin + 1;
  while (next != end && next->key == next[-1].key)
    ++next;
  if (next == end)
    return true;
  if (next->key > next[-1].key) {
    while (next != end && next->key >= next[-1].key)
      ++next;
    return next == end;
  }
  while (next != end && next->key <= next[-1].key)
    ++next;
  if (next != end)
    return false;
  std::reverse(begin, end);
  return true;
}

}  // namespace linesort
