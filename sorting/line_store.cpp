#include "sorting/line_store.h"

#include <algorithm>
#include <cstdlib>

#include "sorting/copy_bytes.h"

namespace linesort {

LineStore::~LineStore() {
  freeLinesMemory();
  std::free(blocks_);
}

void LineStore::freeLinesMemory() {
  for (std::size_t i = 0; i < blockCount_; ++i)
    memory_.freeLarge(blocks_[i].bytes, blocks_[i].size);
  blockCount_ = 0;
  blockBytes_ = 0;
  std::free(entries_);
  entries_ = nullptr;
  capacity_ = 0;
}

bool LineStore::addBlock(std::size_t size) {
  if (blockCount_ == kMostBlocks)
    return false;
  // Each block twice the one before, up to the largest; less where the
  // budget has less left, so long as the line fits. A store without lines
  // takes its first one whatever the budget, so that lines written to disk
  // in runs always make progress.
  std::size_t wanted = blockCount_ == 0 ? kFirstBlock : blocks_[blockCount_ - 1].size * 2;
  wanted = std::max(std::min(wanted, kLargestBlock), size);
  if (budget_ != kUnlimited) {
    const std::uint64_t taken = memoryTaken();
    const std::uint64_t left = budget_ > taken ? budget_ - taken : 0;
    // The entries of the lines to come need their share of what is left,
    // judged by the lines so far.
    const std::uint64_t perLine = (size_ == 0 ? size : bytesStored_ / size_) + 1;
    const std::uint64_t share = left / (perLine + sizeof(LineEntry)) * perLine;
    if (left < size) {
      if (size_ != 0)
        return false;
      wanted = size;
    } else {
      wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(share, size)));
    }
  }
  if (blockCount_ == blockCapacity_) {
    const std::size_t capacity = blockCapacity_ == 0 ? 32 : blockCapacity_ * 2;
    void* grown = std::realloc(blocks_, capacity * sizeof(Block));
    if (grown == nullptr)
      return false;
    blocks_ = static_cast<Block*>(grown);
    blockCapacity_ = capacity;
  }
  // The sort and the output visit the lines out of order, all over the
  // blocks: large pages keep that from missing the TLB at nearly every line.
  char* bytes = static_cast<char*>(memory_.allocateLarge(wanted));
  if (bytes == nullptr)
    return false;
  blocks_[blockCount_++] = {bytes, wanted};
  blockBytes_ += wanted;
  return true;
}

bool LineStore::nextBlock(std::size_t size) {
  // Blocks that a clear() left are taken again in order.
  for (std::size_t next = blockCount_ == 0 ? 0 : current_ + 1; next < blockCount_; ++next) {
    if (blocks_[next].size > size) {
      current_ = next;
      used_ = 0;
      return true;
    }
  }
  if (!addBlock(size + 1))
    return false;
  current_ = blockCount_ - 1;
  used_ = 0;
  return true;
}

const char* LineStore::copy(std::string_view line) {
  // A line never straddles two blocks, so an entry needs one offset only;
  // and a full block gets a successor even for an empty line, so that the
  // offset in a block stays below the largest block's size.
  const bool fits = blockCount_ != 0 && used_ < blocks_[current_].size &&
                    blocks_[current_].size - used_ >= line.size();
  if (!fits && !nextBlock(line.size()))
    return nullptr;
  char* destination = blocks_[current_].bytes + used_;
  if (!line.empty())
    copyBytes(destination, line.data(), line.size());
  used_ += line.size();
  bytesStored_ += line.size();
  return destination;
}

bool LineStore::append(const char* begin, std::size_t length) {
  if (size_ == capacity_) {
    // Entries are trivially copyable, so realloc may move them without a
    // second full copy living beside the first.
    std::size_t capacity = capacity_ == 0 ? 1024 : capacity_ + capacity_ / 2;
    if (budget_ != kUnlimited) {
      const std::uint64_t others = blockBytes_;
      const std::uint64_t left = budget_ > others ? budget_ - others : 0;
      capacity =
          static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left / sizeof(LineEntry)));
      if (capacity <= size_) {
        if (size_ != 0)
          return false;
        capacity = 1;
      }
    }
    void* grown = std::realloc(entries_, capacity * sizeof(LineEntry));
    if (grown == nullptr)
      return false;
    entries_ = static_cast<LineEntry*>(grown);
    capacity_ = capacity;
  }
  const char* block = blocks_[current_].bytes;
  const std::uint64_t offset =
      (std::uint64_t{current_} << kBlockShift) + static_cast<std::uint64_t>(begin - block);
  entries_[size_++] = {keyOf(begin, length), (offset << 16) | length};
  return true;
}

void LineStore::clear() {
  size_ = 0;
  bytesStored_ = 0;
  current_ = 0;
  used_ = 0;
}

void LineStore::setBudget(std::uint64_t budget) {
  budget_ = budget;
  // Starting afresh lets the blocks and the entries share the new budget
  // as the lines need it.
  if (budget_ != kUnlimited && memoryTaken() > budget_)
    freeLinesMemory();
  clear();
}

}  // namespace linesort
