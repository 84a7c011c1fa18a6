#include "sorting/line_store.h"

#include <cstdlib>

namespace linesort {

LineStore::~LineStore() {
  for (std::size_t i = 0; i < blockCount_; ++i)
    system_.freeLarge(blocks_[i], kBlockSize);
  std::free(blocks_);
  std::free(entries_);
}

bool LineStore::addBlock() {
  if (blockCount_ == blockCapacity_) {
    const std::size_t capacity = blockCapacity_ == 0 ? 64 : blockCapacity_ * 2;
    void* grown = std::realloc(blocks_, capacity * sizeof(char*));
    if (grown == nullptr)
      return false;
    blocks_ = static_cast<char**>(grown);
    blockCapacity_ = capacity;
  }
  // The sort and the output visit the lines out of order, all over the
  // blocks: large pages keep that from missing the TLB at nearly every line.
  char* block = static_cast<char*>(system_.allocateLarge(kBlockSize));
  if (block == nullptr)
    return false;
  blocks_[blockCount_++] = block;
  used_ = 0;
  return true;
}

const char* LineStore::copy(std::string_view line) {
  // A line never straddles two blocks, so an entry needs one offset only;
  // and a full block gets a successor even for an empty line, so that every
  // offset names a block that exists.
  const bool fits = blockCount_ != 0 && used_ < kBlockSize && kBlockSize - used_ >= line.size();
  if (!fits && !addBlock())
    return nullptr;
  char* destination = blocks_[blockCount_ - 1] + used_;
  if (!line.empty())
    copyBytes(destination, line.data(), line.size());
  used_ += line.size();
  return destination;
}

bool LineStore::append(const char* begin, std::size_t length) {
  if (size_ == capacity_) {
    // Entries are trivially copyable, so realloc may move them without a
    // second full copy living beside the first.
    const std::size_t capacity = capacity_ == 0 ? 1024 : capacity_ + capacity_ / 2;
    void* grown = std::realloc(entries_, capacity * sizeof(LineEntry));
    if (grown == nullptr)
      return false;
    entries_ = static_cast<LineEntry*>(grown);
    capacity_ = capacity;
  }
  const char* block = blocks_[blockCount_ - 1];
  const std::uint64_t offset =
      (std::uint64_t{blockCount_ - 1} << kBlockShift) + static_cast<std::uint64_t>(begin - block);
  entries_[size_++] = {keyOf(begin, length), (offset << 16) | length};
  return true;
}

}  // namespace linesort
