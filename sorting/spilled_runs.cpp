#include "sorting/spilled_runs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "sorting/loser_tree.h"
#include "sorting/merge_schedule.h"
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

struct SpilledRuns::ScratchFile {
  ScratchFile(platform::Files& files, platform::FileHandle handle, std::string directory)
      : files(files), handle(handle), directory(std::move(directory)) {}
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // A scratch file holds nothing that is still needed once it is closed.
  ~ScratchFile() { (void)files.close(handle); }

  platform::Files& files;
  platform::FileHandle handle;
  std::string directory;
  // Where the next run goes.
  std::uint64_t end = 0;
};

class SpilledRuns::Merge {
 public:
  std::vector<std::unique_ptr<RunReader>> readers;
  // The file of each reader, kept open while it reads.
  std::vector<std::shared_ptr<ScratchFile>> files;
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
  // The merge reads the files, so it goes first.
  finalMerge_.reset();
}

void SpilledRuns::fail(std::string_view operation, const std::string& directory,
                       platform::SystemError error) {
  fail(operation, directory, files_.reason(error));
}

void SpilledRuns::fail(std::string_view operation, const std::string& directory,
                       std::string_view reason) {
  if (progress_ != nullptr)
    progress_->erase();
  printError(console_, describe(operation, "temporary file in " + directory, reason));
}

std::shared_ptr<SpilledRuns::ScratchFile> SpilledRuns::newScratchFile() {
  const platform::TemporaryResult made = inSystemDirectory_
                                             ? files_.createTemporaryInSystemDirectory()
                                             : files_.createTemporary(outputPath_);
  if (made.error.failed()) {
    fail("open", made.directory, made.error);
    return nullptr;
  }
  return std::make_shared<ScratchFile>(files_, made.file, made.directory);
}

platform::SystemError SpilledRuns::writeRun(ScratchFile& file, const LineStore& sorted) {
  // Runs are scratch: they never need to reach the device, and need no CR
  // since no line holds an LF.
  LineWriter writer(files_, console_, file.handle, {}, LineWriter::OnFailure::Stop, writeBuffer_,
                    "\n");
  addLines(writer, sorted);
  return writer.finish() ? platform::SystemError{} : writer.failure();
}

bool SpilledRuns::add(const LineStore& sorted) {
  // Each run gets a file of its own, up to kOwnRunFiles of them, so that a
  // merge gives its runs' pages back to the system as soon as it ends:
  // the next merge and the output write into pages just given back, which
  // cost the system a fraction of fresh ones. The runs after those share
  // the last file, which bounds what they add to the files held open.
  if (!runFile_ || runs_.size() < kOwnRunFiles) {
    runFile_ = newScratchFile();
    if (!runFile_)
      return false;
  }
  std::uint64_t length = 0;
  for (const LineEntry& entry : sorted.entries())
    length += entry.length() + 1;
  platform::SystemError error = writeRun(*runFile_, sorted);
  if (error.failed()) {
    const Retry retry = retryElsewhere(*runFile_, error);
    if (retry == Retry::Failed)
      return false;
    // The lines are still in memory, so the run is written again in full.
    if (retry == Retry::Moved)
      error = writeRun(*runFile_, sorted);
  }
  if (error.failed()) {
    fail("write", runFile_->directory, error);
    return false;
  }
  runs_.push_back({runFile_, runFile_->end, length});
  runFile_->end += length;
  return true;
}

SpilledRuns::Retry SpilledRuns::retryElsewhere(const ScratchFile& file,
                                               platform::SystemError error) {
  if (inSystemDirectory_ || !files_.isDiskFull(error))
    return Retry::No;
  // Where the file went to the system's directory already, because none
  // could be made beside the output, the disk there is the full one.
  return moveRunsAway(file.directory);
}

// The runs written so far leave the full disk, which the output needs,
// for one file in the system's temporary directory, copied through the
// writer's buffer, which nothing else is writing through now. The new
// runs go there too.
SpilledRuns::Retry SpilledRuns::moveRunsAway(const std::string& fullDirectory) {
  inSystemDirectory_ = true;
  const std::shared_ptr<ScratchFile> to = newScratchFile();
  if (!to)
    return Retry::Failed;
  if (to->directory == fullDirectory)
    return Retry::No;
  for (Run& run : runs_) {
    if (!run.file || run.file->directory != fullDirectory)
      continue;
    const std::uint64_t offset = to->end;
    for (std::uint64_t done = 0; done < run.length;) {
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(writeBuffer_.size(), run.length - done));
      const platform::ReadResult got =
          files_.readAt(run.file->handle, run.offset + done, writeBuffer_.first(room));
      if (got.error.failed() || got.bytes == 0) {
        fail("read", run.file->directory,
             got.error.failed() ? files_.reason(got.error) : "the file is damaged");
        return Retry::Failed;
      }
      const platform::WriteResult put = files_.writeAll(to->handle, writeBuffer_.first(got.bytes));
      if (put.error.failed()) {
        fail("write", to->directory, put.error);
        return Retry::Failed;
      }
      done += got.bytes;
      to->end += got.bytes;
    }
    run.file = to;
    run.offset = offset;
  }
  if (runFile_)
    runFile_ = to;
  return Retry::Moved;
}

std::unique_ptr<SpilledRuns::Merge> SpilledRuns::startMerge(const std::vector<Run>& runs,
                                                            const LineStore* last) {
  // More of the read buffers' share for each run when fewer are merged,
  // so that the reads stay large.
  const std::size_t capacity = plan_.readBufferFor(runs.size());
  auto merge = std::make_unique<Merge>();
  std::vector<LineSource*> order;
  for (const Run& run : runs) {
    merge->files.push_back(run.file);
    merge->readers.push_back(
        std::make_unique<RunReader>(files_, run.file->handle, run.offset, run.length, capacity));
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
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (merge->readers[i]->failure().failed()) {
      fail("read", runs[i].file->directory, merge->readers[i]->failure().reason(files_));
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
  for (std::size_t i = 0; i < merge.readers.size(); ++i) {
    if (merge.readers[i]->failure().failed()) {
      fail("read", merge.files[i]->directory, merge.readers[i]->failure().reason(files_));
      return false;
    }
  }
  return true;
}

// Merges the runs numbered in `merge` into a new one.
std::optional<SpilledRuns::Run> SpilledRuns::mergeRuns(const std::vector<std::size_t>& merge) {
  // A second time only after the runs left a full disk, and from where
  // they went.
  for (bool again = false;; again = true) {
    std::vector<Run> group;
    std::uint64_t length = 0;
    for (const std::size_t run : merge) {
      group.push_back(runs_[run]);
      length += runs_[run].length;
    }
    const std::shared_ptr<ScratchFile> to = newScratchFile();
    if (!to)
      return std::nullopt;
    platform::SystemError error;
    {
      LineWriter writer(files_, console_, to->handle, {}, LineWriter::OnFailure::Stop, writeBuffer_,
                        "\n");
      const std::unique_ptr<Merge> reading = startMerge(group, nullptr);
      if (!reading)
        return std::nullopt;
      // A read failure is printed there; a write failure stops the writer.
      if (!finishMerge(*reading, writer) && !writer.stopped())
        return std::nullopt;
      if (!writer.finish())
        error = writer.failure();
    }
    if (!error.failed()) {
      to->end = length;
      return Run{to, 0, length};
    }
    const Retry retry = again ? Retry::No : retryElsewhere(*to, error);
    if (retry == Retry::No)
      fail("write", to->directory, error);
    if (retry != Retry::Moved)
      return std::nullopt;
  }
}

bool SpilledRuns::prepareFinalMerge(const LineStore& last) {
  // No run is added from now on, so a file goes as soon as its last run
  // has been merged into another.
  runFile_.reset();
  std::vector<std::uint64_t> lengths;
  for (const Run& run : runs_)
    lengths.push_back(run.length);
  // The lines in memory take no read buffer of their own.
  const auto merges = scheduleMerges(lengths, plan_.fanIn);
  std::size_t toMerge = 0;
  for (const auto& merge : merges)
    toMerge += merge.size();
  std::size_t merged = 0;
  for (const std::vector<std::size_t>& merge : merges) {
    if (progress_ != nullptr)
      progress_->merging(merged, toMerge);
    const std::optional<Run> result = mergeRuns(merge);
    if (!result)
      return false;
    for (const std::size_t run : merge)
      runs_[run].file.reset();
    runs_.push_back(*result);
    merged += merge.size();
  }
  std::erase_if(runs_, [](const Run& run) { return !run.file; });
  finalMerge_ = startMerge(runs_, last.size() != 0 ? &last : nullptr);
  return finalMerge_ != nullptr;
}

bool SpilledRuns::mergeInto(LineWriter& writer) {
  return finishMerge(*finalMerge_, writer);
}

}  // namespace linesort
