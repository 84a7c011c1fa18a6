// Lines that branch every few bytes (records of fixed fields, paths of
// one layout, the levels of a trie) would cost one pass over their group
// per branch, each a cache miss per line. Where a sample of the group
// shows that its lines differ from the reference only at a few places in
// the next bytes, one pass instead takes each line's bytes at those places
// and the bytes after the last of them into one key: the key word of the
// line with the bytes that all lines share left out. Such keys order the
// lines as their bytes do, and equal ones that continue mean lines that
// share everything up to where the key ends, so the sort takes them as
// keys at a depth and goes on as it does with any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "sorting/line_store.h"

namespace linesort {

// Places past `start` at which lines differ from the reference, sharing
// its bytes everywhere else in between: at most a key word's bytes.
struct Branches {
  static constexpr std::size_t kMost = LineStore::kKeyBytes;
  // How far past `start` the places are looked for.
  static constexpr std::size_t kSpan = 64;

  std::size_t start = 0;
  std::size_t count = 0;
  std::size_t at[kMost] = {};

  // Where the bytes after the last place begin.
  [[nodiscard]] std::size_t end() const { return at[count - 1] + 1; }
  // The depth at which the keys stand: they hold `count` bytes that lie
  // before end() and the bytes from end() on.
  [[nodiscard]] std::size_t depth() const { return end() - count; }
};

// The branches of a reference line of `referenceLength` bytes from `start`,
// as `count` sampled lines of a group show them, found by `sampled(i)`
// (the bytes and the length of the i-th): none (a count of 0) when some
// sampled line is shorter than the span, or when they differ at fewer than
// two places or at more than Branches::kMost.
template <class Sampled>
Branches branchesOf(const char* reference, std::size_t referenceLength, std::size_t start,
                    std::size_t count, Sampled sampled) {
  Branches branches;
  if (referenceLength < start + Branches::kSpan)
    return branches;
  unsigned char differs[Branches::kSpan] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const auto [bytes, length] = sampled(i);
    if (length < start + Branches::kSpan)
      return branches;
    for (std::size_t at = 0; at < Branches::kSpan; ++at)
      differs[at] |= static_cast<unsigned char>(bytes[start + at] ^ reference[start + at]);
  }
  for (std::size_t at = 0; at < Branches::kSpan; ++at) {
    if (differs[at] == 0)
      continue;
    if (branches.count == Branches::kMost)
      return Branches{};
    branches.at[branches.count++] = start + at;
  }
  if (branches.count < 2)
    return Branches{};
  branches.start = start;
  return branches;
}

// The keys of the lines of a group at its branches, checked against the
// reference line.
class BranchKeys {
 public:
  BranchKeys(const char* reference, const Branches& branches)
      : branches_(branches), words_((branches.end() - branches.start + 7) / 8) {
    unsigned char shared[Branches::kSpan] = {};
    std::size_t next = 0;
    for (std::size_t at = branches.start; at < branches.end(); ++at) {
      const bool branch = next < branches.count && branches.at[next] == at;
      next += branch;
      shared[at - branches.start] = branch ? 0 : 0xFF;
    }
    for (std::size_t word = 0; word < words_; ++word) {
      std::memcpy(&mask_[word], shared + 8 * word, 8);
      reference_[word] = load(reference, word) & mask_[word];
    }
  }

  // The key of the line of `length` bytes at `bytes`, or nothing when the
  // line ends before the last branch or differs from the reference
  // somewhere else between the start and there.
  [[nodiscard]] std::optional<std::uint64_t> keyOf(const char* bytes, std::size_t length) const {
    const std::size_t end = branches_.end();
    if (length < end)
      return std::nullopt;
    std::uint64_t differs = 0;
    for (std::size_t word = 0; word < words_; ++word)
      differs |= (load(bytes, word) & mask_[word]) ^ reference_[word];
    if (differs != 0)
      return std::nullopt;
    // The bytes at the branches, then those after the last branch, as
    // LineStore::keyOf() would take them from a line without the shared
    // bytes.
    const std::size_t count = branches_.count;
    const std::uint64_t rest = LineStore::keyOf(bytes + end, length - end);
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < count; ++i)
      key |= std::uint64_t{static_cast<unsigned char>(bytes[branches_.at[i]])} << (56 - 8 * i);
    const std::size_t restLength = std::min<std::size_t>(rest & 0xFF, 8 - count);
    const std::uint64_t restBytes = (rest >> (8 * count)) & ~std::uint64_t{0xFF};
    return key | restBytes | (count + restLength);
  }

 private:
  // The word at `word` of the span, as far as the span goes.
  std::uint64_t load(const char* line, std::size_t word) const {
    const std::size_t from = branches_.start + 8 * word;
    std::uint64_t value = 0;
    std::memcpy(&value, line + from, std::min<std::size_t>(8, branches_.end() - from));
    return value;
  }

  Branches branches_;
  std::size_t words_;
  std::uint64_t mask_[Branches::kSpan / 8] = {};
  std::uint64_t reference_[Branches::kSpan / 8] = {};
};

}  // namespace linesort
