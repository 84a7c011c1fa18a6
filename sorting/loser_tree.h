// Merging sorted sequences of lines: where a merge takes its lines from,
// and the tournament that picks the smallest head among them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "sorting/line_store.h"

namespace linesort {

// Where a merge takes its lines from, in ascending order.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, or false at the end or on a failure.
  [[nodiscard]] virtual bool next(std::string_view& line) = 0;
};

// A tournament of losers over the sources: each internal node holds the
// source that lost the match there, the root's parent the overall winner,
// so each line costs one match per level, about log2(sources) in all.
class LoserTree {
 public:
  explicit LoserTree(std::vector<LineSource*> sources)
      : sources_(std::move(sources)),
        heads_(sources_.size()),
        tree_(std::max<std::size_t>(sources_.size(), 1), kNone) {
    for (std::size_t source = 0; source < sources_.size(); ++source)
      advance(source);
    // Each source enters at its leaf and plays its way up until it meets
    // a node that waits for the other side's winner.
    const std::size_t count = sources_.size();
    for (std::size_t source = 0; source < count; ++source) {
      std::size_t winner = source;
      std::size_t node = (source + count) / 2;
      for (; node > 0; node /= 2) {
        if (tree_[node] == kNone) {
          tree_[node] = winner;
          winner = kNone;
          break;
        }
        if (less(tree_[node], winner))
          std::swap(tree_[node], winner);
      }
      if (winner != kNone)
        tree_[0] = winner;
    }
  }

  // The smallest line of all sources, or false when all have ended.
  bool next(std::string_view& line) {
    if (sources_.empty())
      return false;
    const std::size_t winner = tree_[0];
    if (heads_[winner].ended)
      return false;
    line = heads_[winner].line;
    pending_ = winner;
    return true;
  }

  // Which of the sources the line that next() gave comes from, by its
  // place in the list the tree was made with.
  [[nodiscard]] std::size_t source() const { return pending_; }

  // Moves past the line that next() gave, before the next call of next():
  // the line stays valid until then.
  void pop() {
    std::size_t winner = pending_;
    advance(winner);
    for (std::size_t node = (winner + sources_.size()) / 2; node > 0; node /= 2) {
      if (less(tree_[node], winner))
        std::swap(tree_[node], winner);
    }
    tree_[0] = winner;
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  struct Head {
    std::string_view line;
    std::uint64_t key = 0;
    bool ended = false;
  };

  void advance(std::size_t source) {
    Head& head = heads_[source];
    head.ended = !sources_[source]->next(head.line);
    if (!head.ended)
      head.key = LineStore::keyOf(head.line.data(), head.line.size());
  }

  // Ended sources come after every line.
  bool less(std::size_t a, std::size_t b) const {
    const Head& x = heads_[a];
    const Head& y = heads_[b];
    if (x.ended || y.ended)
      return !x.ended && y.ended;
    return LineStore::lineLess(x.key, x.line, y.key, y.line);
  }

  std::vector<LineSource*> sources_;
  std::vector<Head> heads_;
  std::vector<std::size_t> tree_;
  std::size_t pending_ = 0;
};

}  // namespace linesort
