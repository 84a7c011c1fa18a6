// The run's lines: one copy of each line's bytes in arena blocks, and a
// compact entry per line that the sort reorders in place.
//
// Blocks double in size up to 1 GiB, so a small file pays for little and
// a huge one needs few mappings. The store keeps within a budget of
// memory; allocation failures and a spent budget are returned as values,
// so the run can write what it holds to disk, or report that memory ran
// out, instead of ending the process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/memory.h"

namespace linesort {

// 16 bytes a line. `key` is a word of the line's bytes that orders like
// the bytes themselves, so most comparisons never touch the arena: see
// keyOf(). The store sets it to the key of the line's start; the sort
// replaces it with later words of the line as it goes deeper. `location`
// packs the line's block number and its offset in the block above its
// 16-bit length.
struct LineEntry {
  std::uint64_t key;
  std::uint64_t location;

  [[nodiscard]] std::size_t length() const { return location & 0xFFFF; }
  [[nodiscard]] std::uint64_t offset() const { return location >> 16; }
};
static_assert(sizeof(LineEntry) == 16);

class LineStore {
 public:
  static constexpr std::size_t kMaxLineLength = 0xFFFF;

  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

  // The blocks come from `memory`, as large pages where it has them. The
  // blocks and the entries together take at most `budget` bytes, but for
  // the first line of a store that holds none, which is always taken while
  // memory lasts.
  explicit LineStore(platform::Memory& memory, std::uint64_t budget = kUnlimited)
      : memory_(memory), budget_(budget) {}
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;
  ~LineStore();

  // Copies `line` (at most kMaxLineLength bytes) into the arena and returns
  // where the copy lives, or nullptr when memory ran out or the budget
  // leaves no room for it.
  [[nodiscard]] const char* copy(std::string_view line);

  // Appends an entry for bytes that lie inside the most recent copy.
  // False when memory ran out or the budget leaves no room for it.
  [[nodiscard]] bool append(const char* begin, std::size_t length);

  // Forgets every line but keeps the memory for the lines to come.
  void clear();

  // Forgets every line and keeps to a new budget from now on, giving back
  // memory above it.
  void setBudget(std::uint64_t budget);

  // What the blocks and the entries take now.
  [[nodiscard]] std::uint64_t memoryTaken() const {
    return blockBytes_ + capacity_ * sizeof(LineEntry);
  }

  // Room for entries beyond the last one, already taken: scratch space
  // for the sort until the next line is appended.
  [[nodiscard]] std::span<LineEntry> spareEntries() {
    return {entries_ + size_, capacity_ - size_};
  }

  // What the budget leaves beside what the store takes now.
  [[nodiscard]] std::uint64_t memoryLeft() const {
    return budget_ > memoryTaken() ? budget_ - memoryTaken() : 0;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<LineEntry> entries() { return {entries_, size_}; }
  [[nodiscard]] std::span<const LineEntry> entries() const { return {entries_, size_}; }

  [[nodiscard]] const char* data(const LineEntry& entry) const {
    const std::uint64_t offset = entry.offset();
    return blocks_[offset >> kBlockShift].bytes + (offset & (kLargestBlock - 1));
  }
  [[nodiscard]] std::string_view bytes(const LineEntry& entry) const {
    return {data(entry), entry.length()};
  }

  // Bytes of a line that one key word covers.
  static constexpr std::size_t kKeyBytes = 7;
  // The low byte of a key whose line goes on past the word.
  static constexpr std::uint64_t kKeyContinues = 8;

  // The key of the `length` bytes at `bytes`: the first seven of them in
  // the high bytes, big-endian and zero-padded, and min(length, 8) in the
  // low byte. Keys compare as integers like their bytes do: where the
  // bytes agree, the shorter run comes first, so padding never makes "a"
  // equal "a\0". Equal keys below kKeyContinues mean equal lines.
  [[nodiscard]] static std::uint64_t keyOf(const char* bytes, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    if (length >= 8)
      return (loadBigEndian64(p) & ~std::uint64_t{0xFF}) | kKeyContinues;
    std::uint64_t word = 0;
    if (length >= 4) {
      // Two overlapping loads cover 4 to 7 bytes without a loop.
      word = std::uint64_t{loadBigEndian32(p)} << 32 |
             std::uint64_t{loadBigEndian32(p + length - 4)} << (64 - 8 * length);
    } else if (length > 0) {
      word = std::uint64_t{p[0]} << 56 | std::uint64_t{p[length / 2]} << (56 - 8 * (length / 2)) |
             std::uint64_t{p[length - 1]} << (64 - 8 * length);
    }
    return word | length;
  }

  // The line order of `a` and `b`, given with the keys of their starts:
  // the keys decide, but for equal ones whose lines go on past them.
  [[nodiscard]] static bool lineLess(std::uint64_t aKey, std::string_view a, std::uint64_t bKey,
                                     std::string_view b) {
    if (aKey != bKey)
      return aKey < bKey;
    if ((aKey & 0xFF) != kKeyContinues)
      return false;
    const int order = std::memcmp(a.data() + kKeyBytes, b.data() + kKeyBytes,
                                  std::min(a.size(), b.size()) - kKeyBytes);
    return order < 0 || (order == 0 && a.size() < b.size());
  }

 private:
  // Written byte by byte so that the compiler emits one load and a byte
  // swap on every platform.
  static std::uint64_t loadBigEndian64(const unsigned char* p) {
    return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
           std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
           std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
  }
  static std::uint32_t loadBigEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
  }

  // An offset within a block takes 30 bits, so 18 are left for the block's
  // number: 256 Ki blocks of up to 1 GiB.
  static constexpr unsigned kBlockShift = 30;
  static constexpr std::size_t kLargestBlock = std::size_t{1} << kBlockShift;
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
  static constexpr std::size_t kMostBlocks = std::size_t{1} << (48 - kBlockShift);

  struct Block {
    char* bytes;
    std::size_t size;
  };

  // Moves on to a block with room for `size` bytes, reusing one that a
  // clear() left or adding one.
  [[nodiscard]] bool nextBlock(std::size_t size);
  [[nodiscard]] bool addBlock(std::size_t size);
  // Gives back the blocks and the entries, keeping the table of blocks.
  void freeLinesMemory();

  platform::Memory& memory_;
  std::uint64_t budget_;
  Block* blocks_ = nullptr;
  std::size_t blockCount_ = 0;     // blocks allocated
  std::size_t blockCapacity_ = 0;  // room in blocks_
  std::size_t blockBytes_ = 0;     // what the allocated blocks take
  std::size_t current_ = 0;        // the block lines go into, if blockCount_ != 0
  std::size_t used_ = 0;           // bytes used in the current block
  std::uint64_t bytesStored_ = 0;  // in all blocks, since the last clear()
  LineEntry* entries_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace linesort
