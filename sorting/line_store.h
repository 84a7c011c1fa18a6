// The run's lines: one copy of each line's bytes in large arena blocks, and
// a compact entry per line that the sort reorders in place.
//
// Allocation failures are returned as values, so running out of memory is
// reported instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace linesort {

// 16 bytes a line. `prefix` holds the line's first eight bytes big-endian,
// zero-padded, so comparing two prefixes as integers orders them like
// their bytes (up to the padding, which the length settles). `location`
// packs the line's arena offset above its 16-bit length.
struct LineEntry {
  std::uint64_t prefix;
  std::uint64_t location;

  [[nodiscard]] std::size_t length() const { return location & 0xFFFF; }
  [[nodiscard]] std::uint64_t offset() const { return location >> 16; }
};
static_assert(sizeof(LineEntry) == 16);

class LineStore {
 public:
  static constexpr std::size_t kMaxLineLength = 0xFFFF;

  LineStore() = default;
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;
  ~LineStore();

  // Copies `line` (at most kMaxLineLength bytes) into the arena and returns
  // where the copy lives, or nullptr when memory ran out.
  [[nodiscard]] const char* copy(std::string_view line);

  // Appends an entry for bytes that lie inside the most recent copy.
  // False when memory ran out.
  [[nodiscard]] bool append(const char* begin, std::size_t length);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<LineEntry> entries() { return {entries_, size_}; }
  [[nodiscard]] std::span<const LineEntry> entries() const { return {entries_, size_}; }

  [[nodiscard]] const char* data(const LineEntry& entry) const {
    const std::uint64_t offset = entry.offset();
    return blocks_[offset >> kBlockShift] + (offset & (kBlockSize - 1));
  }
  [[nodiscard]] std::string_view bytes(const LineEntry& entry) const {
    return {data(entry), entry.length()};
  }

  [[nodiscard]] static std::uint64_t prefixOf(const char* bytes, std::size_t length);

 private:
  static constexpr unsigned kBlockShift = 22;  // 4 MiB blocks
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;

  [[nodiscard]] bool addBlock();

  char** blocks_ = nullptr;
  std::size_t blockCount_ = 0;
  std::size_t blockCapacity_ = 0;
  std::size_t used_ = 0;  // bytes used in the last block
  LineEntry* entries_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace linesort
