#include "sorting/spilled_runs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "sorting/loser_tree.h"
#include "sorting/messages.h"
#include "sorting/prefetch.h"

namespace linesort {
namespace {

constexpr std::size_t kPrefetchDistance = 16;

// Why a run could not be read back.
struct ReadBackFailure {
  // A read the system failed.
  platform::SystemError error;
  // The file is not what was written to it: it ended early, or holds a
  // line longer than any written.
  bool damaged = false;

  [[nodiscard]] bool failed() const { return damaged || error.failed(); }
  [[nodiscard]] std::string reason(platform::Files& files) const {
    return damaged ? "the file is damaged" : files.reason(error);
  }
};

// The lines of one run in a scratch file, read in large blocks.
class RunReader final : public LineSource {
 public:
  RunReader(platform::Files& files, platform::FileHandle file, std::uint64_t offset,
            std::uint64_t length, std::size_t capacity)
      : files_(files), file_(file), offset_(offset), remaining_(length), capacity_(capacity) {
    // With less memory than asked for, a smaller buffer does, down to one
    // that holds a longest line.
    while (!buffer_) {
      buffer_.reset(new (std::nothrow) char[capacity_]);
      if (!buffer_ && capacity_ == kLeastReadBuffer)
        break;
      if (!buffer_)
        capacity_ = std::max(capacity_ / 2, kLeastReadBuffer);
    }
  }

  [[nodiscard]] bool allocated() const { return buffer_ != nullptr; }
  [[nodiscard]] const ReadBackFailure& failure() const { return failure_; }

  bool next(std::string_view& line) override {
    for (;;) {
      if (begin_ < end_) {
        const char* const base = buffer_.get();
        const void* lineFeed = std::memchr(base + begin_, '\n', end_ - begin_);
        if (lineFeed != nullptr) {
          const std::size_t at =
              static_cast<std::size_t>(static_cast<const char*>(lineFeed) - base);
          line = {base + begin_, at - begin_};
          begin_ = at + 1;
          return true;
        }
      }
      // Every line of a run ends with its LF, and no line is longer than
      // the buffer: anything else means the file is not what was written.
      if (remaining_ == 0 || end_ - begin_ == capacity_) {
        if (begin_ != end_)
          failure_.damaged = true;
        return false;
      }
      if (begin_ != 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - end_, remaining_));
      const platform::ReadResult result =
          files_.readAt(file_, offset_, {buffer_.get() + end_, room});
      if (result.error.failed()) {
        failure_.error = result.error;
        return false;
      }
      if (result.bytes == 0) {
        failure_.damaged = true;
        return false;
      }
      end_ += result.bytes;
      offset_ += result.bytes;
      remaining_ -= result.bytes;
    }
  }

 private:
  platform::Files& files_;
  platform::FileHandle file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  ReadBackFailure failure_;
};

// The lines still in memory, sorted.
class StoreReader final : public LineSource {
 public:
  explicit StoreReader(const LineStore& lines) : lines_(lines), entries_(lines.entries()) {}

  bool next(std::string_view& line) override {
    if (next_ == entries_.size())
      return false;
    if (next_ + kPrefetchDistance < entries_.size())
      prefetch(lines_.data(entries_[next_ + kPrefetchDistance]));
    line = lines_.bytes(entries_[next_++]);
    return true;
  }

 private:
  const LineStore& lines_;
  std::span<const LineEntry> entries_;
  std::size_t next_ = 0;
};

}  // namespace

class SpilledRuns::Merge {
 public:
  std::vector<std::unique_ptr<RunReader>> readers;
  std::optional<StoreReader> memory;
  std::optional<LoserTree> tree;
};

SpilledRuns::SpilledRuns(platform::Files& files, platform::Console& console,
                         const std::string& inputPath, const std::string& outputPath,
                         const MemoryPlan& plan, std::span<char> writeBuffer, Progress* progress)
    : files_(files),
      console_(console),
      inputPath_(inputPath),
      outputPath_(outputPath),
      plan_(plan),
      writeBuffer_(writeBuffer),
      progress_(progress) {}

SpilledRuns::~SpilledRuns() {
  finalMerge_.reset();
  closeFile();
  if (passFile_)
    (void)files_.close(*passFile_);
}

void SpilledRuns::closeFile() {
  // A scratch file holds nothing that is still needed once it is closed.
  if (file_)
    (void)files_.close(*file_);
  file_.reset();
}

void SpilledRuns::fail(std::string_view operation, platform::SystemError error) {
  fail(operation, files_.reason(error));
}

void SpilledRuns::fail(std::string_view operation, std::string_view reason) {
  if (progress_ != nullptr)
    progress_->erase();
  printError(console_, describe(operation, "temporary file in " + directory_, reason));
}

bool SpilledRuns::openScratchFile(platform::FileHandle& file) {
  const platform::TemporaryResult made = files_.createTemporary(outputPath_);
  directory_ = made.directory;
  if (made.error.failed()) {
    fail("open", made.error);
    return false;
  }
  file = made.file;
  return true;
}

bool SpilledRuns::add(const LineStore& sorted) {
  if (!file_) {
    platform::FileHandle made;
    if (!openScratchFile(made))
      return false;
    file_ = made;
    fileEnd_ = 0;
  }
  std::uint64_t length = 0;
  for (const LineEntry& entry : sorted.entries())
    length += entry.length() + 1;
  // Runs are scratch: they never need to reach the device, and need no CR
  // since no line holds an LF.
  LineWriter writer(files_, console_, *file_, {}, LineWriter::OnFailure::Stop, writeBuffer_, "\n");
  addLines(writer, sorted);
  if (!writer.finish()) {
    fail("write", writer.failure());
    return false;
  }
  runs_.push_back({fileEnd_, length});
  fileEnd_ += length;
  return true;
}

std::unique_ptr<SpilledRuns::Merge> SpilledRuns::startMerge(const std::vector<Run>& runs,
                                                            const LineStore* last) {
  // More of the read buffers' share for each run when fewer are merged,
  // so that the reads stay large.
  const std::size_t capacity = plan_.readBufferFor(runs.size());
  auto merge = std::make_unique<Merge>();
  std::vector<LineSource*> order;
  for (const Run& run : runs) {
    merge->readers.push_back(
        std::make_unique<RunReader>(files_, *file_, run.offset, run.length, capacity));
    if (!merge->readers.back()->allocated()) {
      if (progress_ != nullptr)
        progress_->erase();
      printError(console_, describe("read", inputPath_, kOutOfMemory));
      return nullptr;
    }
    order.push_back(merge->readers.back().get());
  }
  if (last != nullptr)
    order.push_back(&merge->memory.emplace(*last));
  merge->tree.emplace(std::move(order));
  for (const auto& reader : merge->readers) {
    if (reader->failure().failed()) {
      fail("read", reader->failure().reason(files_));
      return nullptr;
    }
  }
  return merge;
}

bool SpilledRuns::finishMerge(Merge& merge, LineWriter& writer) {
  LoserTree& tree = *merge.tree;
  std::string_view line;
  while (tree.next(line)) {
    writer.add(line);
    if (writer.stopped())
      return false;
    tree.pop();
  }
  for (const auto& reader : merge.readers) {
    if (reader->failure().failed()) {
      fail("read", reader->failure().reason(files_));
      return false;
    }
  }
  return true;
}

bool SpilledRuns::prepareFinalMerge(const LineStore& last) {
  // The lines in memory take no read buffer of their own.
  const std::size_t most = plan_.fanIn;
  while (runs_.size() > most) {
    platform::FileHandle next;
    if (!openScratchFile(next))
      return false;
    passFile_ = next;
    std::vector<Run> merged;
    std::uint64_t end = 0;
    bool ok = true;
    for (std::size_t first = 0; ok && first < runs_.size(); first += most) {
      const std::size_t count = std::min(most, runs_.size() - first);
      if (progress_ != nullptr)
        progress_->merging(first, runs_.size());
      const std::vector<Run> group(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                                   runs_.begin() + static_cast<std::ptrdiff_t>(first + count));
      std::uint64_t length = 0;
      for (const Run& run : group)
        length += run.length;
      LineWriter writer(files_, console_, next, {}, LineWriter::OnFailure::Stop, writeBuffer_,
                        "\n");
      const std::unique_ptr<Merge> merge = startMerge(group, nullptr);
      ok = merge != nullptr && finishMerge(*merge, writer);
      ok = writer.finish() && ok;
      // A read failure has been reported already; a write failure stops
      // the writer.
      if (writer.stopped())
        fail("write", writer.failure());
      merged.push_back({end, length});
      end += length;
    }
    closeFile();
    file_ = next;
    passFile_.reset();
    fileEnd_ = end;
    runs_ = std::move(merged);
    if (!ok)
      return false;
  }
  finalMerge_ = startMerge(runs_, last.size() != 0 ? &last : nullptr);
  return finalMerge_ != nullptr;
}

bool SpilledRuns::mergeInto(LineWriter& writer) {
  return finishMerge(*finalMerge_, writer);
}

}  // namespace linesort
