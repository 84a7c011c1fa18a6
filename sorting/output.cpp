#include "sorting/output.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "sorting/messages.h"

namespace linesort {
namespace {

using platform::FileHandle;
using platform::SystemError;

using platform::CommitOutcome;

constexpr Outcome kWritten = Outcome::Written;
constexpr Outcome kFailed = Outcome::Failed;

// The message for a copy beside the file that cannot be had: the rewrite
// needs one there, and nowhere else outlives a power cut.
constexpr std::string_view kNoRoomForCopy = "; no room beside it for the copy that a rewrite needs";

// Said after a failure that comes once the file holds the sorted lines,
// so that it reads differently from one that left the old bytes.
constexpr std::string_view kSortedInPlace =
    "; the file is sorted, but perhaps not yet on the device";

// The reason for a failed commit that left the old file without its name
// and the sorted lines only in the replacement, at `kept`: the user must
// know where they are.
std::string keptIn(std::string reason, std::string_view kept) {
  reason += !reason.empty() && reason.back() == '.' ? " " : ". ";
  reason += "The sorted lines are kept in ";
  reason += kept;
  return reason;
}

// Data that the device may not hold is a failure, but a file kind that
// cannot be flushed at all (a pipe, a null device) is not.
bool flushFailed(SystemError error) {
  return error.failed() && error.kind != SystemError::Kind::NotSupported;
}

// What the three outputs share: where they report, the buffer their
// writer borrows, the file they write and the writer itself.
class OutputBase : public Output {
 public:
  OutputBase(platform::Files& files, platform::Console& console, const Settings& settings,
             std::span<char> buffer, Progress& progress)
      : files_(files),
        console_(console),
        settings_(settings),
        buffer_(buffer),
        progress_(progress) {}

  LineWriter& writer() override { return *writer_; }

 protected:
  void startWriter(FileHandle file, LineWriter::OnFailure onFailure) {
    writer_.emplace(files_, console_, file, settings_.outputPath, onFailure, buffer_);
  }

  // The end of an output written straight into: its data flushed to the
  // device and the file closed, each failure reported. Returns `status`,
  // or kFailed when either failed.
  Outcome flushAndClose(Outcome status) {
    const SystemError flushed = files_.flush(*file_);
    if (flushFailed(flushed)) {
      fail("sync", settings_.outputPath, flushed);
      status = kFailed;
    }
    const SystemError closed = files_.close(*file_);
    file_.reset();
    if (closed.failed()) {
      fail("close", settings_.outputPath, closed);
      status = kFailed;
    }
    return status;
  }

  void fail(std::string_view operation, std::string_view path, std::string_view reason) {
    progress_.erase();
    printError(console_, describe(operation, path, reason));
  }
  // A failed write, logged as the failed lines of other outputs are.
  void log(std::string_view path, std::string_view reason) {
    progress_.erase();
    logError(console_, describe("write", path, reason));
  }
  void fail(std::string_view operation, std::string_view path, SystemError error,
            std::string_view after = {}) {
    fail(operation, path, files_.reason(error) + std::string(after));
  }
  void changed() { fail("read", settings_.inputPath, kChangedWhileRead); }

  platform::Files& files_;
  platform::Console& console_;
  const Settings& settings_;
  // The writer's buffer, which the run's memory plan set aside.
  std::span<char> buffer_;
  Progress& progress_;
  std::optional<FileHandle> file_;
  std::optional<LineWriter> writer_;
};

// ---- A file of its own ------------------------------------------------------

class SeparateOutput final : public OutputBase {
 public:
  using OutputBase::OutputBase;
  ~SeparateOutput() override { abandon(); }

  Opened open(std::uint64_t) override {
    const platform::OpenResult opened = files_.createForWriting(settings_.outputPath);
    if (opened.error.failed()) {
      fail("open", settings_.outputPath, opened.error);
      return Opened::Failed;
    }
    file_ = opened.file;
    startWriter(*file_, LineWriter::OnFailure::LogEachLine);
    return Opened::Yes;
  }

  Outcome commit(bool produced) override {
    return flushAndClose(writer_->finish() && produced ? kWritten : kFailed);
  }

  // What was written stays: a separate output holds no one's only copy.
  void abandon() override {
    if (file_)
      (void)files_.close(*file_);
    file_.reset();
  }
};

// ---- A new file that takes the input's name ----------------------------------

class ReplacementOutput final : public OutputBase {
 public:
  ReplacementOutput(platform::Files& files, platform::Console& console, const Settings& settings,
                    std::span<char> buffer, Progress& progress, const platform::Original& original,
                    bool shared)
      : OutputBase(files, console, settings, buffer, progress),
        original_(original),
        shared_(shared) {}
  ~ReplacementOutput() override { abandon(); }

  const std::string& sharedPath() const override {
    return replacement_ ? replacement_->sharedPath() : Output::sharedPath();
  }

  Opened open(std::uint64_t length) override {
    platform::ReplacementResult made = files_.createReplacement(original_, length, shared_);
    if (!made.replaceable)
      return Opened::NotReplaceable;
    if (made.error.failed()) {
      fail("open", settings_.outputPath, made.error);
      return Opened::Failed;
    }
    replacement_ = std::move(made.replacement);
    startWriter(replacement_->file(), LineWriter::OnFailure::Stop);
    return Opened::Yes;
  }

  Outcome commit(bool produced) override {
    if (!writer_->finish() || !produced) {
      abandon();
      // A scratch file that failed has said so; a write is logged like
      // the failed lines of other outputs.
      if (writer_->stopped())
        log(settings_.outputPath, files_.reason(writer_->failure()));
      return kFailed;
    }
    const SystemError flushed = files_.flush(replacement_->file());
    if (flushFailed(flushed)) {
      abandon();
      fail("sync", settings_.outputPath, flushed);
      return kFailed;
    }
    const platform::CommitResult committed = replacement_->commit();
    switch (committed.outcome) {
      case CommitOutcome::Committed:
        break;
      case CommitOutcome::Unflushed:
        // The name holds the sorted lines by then.
        fail(committed.atClose ? "close" : "sync", settings_.outputPath, committed.error,
             kSortedInPlace);
        break;
      case CommitOutcome::Changed:
        changed();
        break;
      case CommitOutcome::Failed:
        fail("sync", settings_.outputPath, committed.error);
        break;
      case CommitOutcome::FailedKept:
        fail("sync", settings_.outputPath,
             keptIn(files_.reason(committed.error), replacement_->kept()));
        break;
    }
    abandon();
    return committed.outcome == CommitOutcome::Committed ? kWritten : kFailed;
  }

  void abandon() override { replacement_.reset(); }

 private:
  const platform::Original original_;
  const bool shared_;
  std::unique_ptr<platform::Replacement> replacement_;
};

// ---- The input rewritten in place ---------------------------------------------

// The rewrite cannot be atomic, so it is made recoverable: the sorted lines
// go whole into a flushed copy beside the file first, the file is rewritten
// from the copy, and the copy goes only once the file is flushed.
// Interruptions wait from the file's open until then: the rewrite is not
// cut short but by SIGKILL, and neither is the reservation, which may
// write zeros that must go again.
class RewriteOutput final : public OutputBase {
 public:
  RewriteOutput(platform::Files& files, platform::Console& console, const Settings& settings,
                std::span<char> buffer, Progress& progress, const platform::Original& original)
      : OutputBase(files, console, settings, buffer, progress), original_(original) {}
  ~RewriteOutput() override { abandon(); }

  Opened open(std::uint64_t length) override {
    length_ = length;
    platform::CopyResult made = files_.createCopy(original_, length);
    // Until the file itself is touched, it keeps its old bytes.
    if (made.error.failed()) {
      fail("open", settings_.outputPath, made.error, made.beside ? kNoRoomForCopy : "");
      return Opened::Failed;
    }
    copy_ = std::move(made.copy);
    startWriter(copy_->file(), LineWriter::OnFailure::Stop);
    return Opened::Yes;
  }

  Outcome commit(bool produced) override {
    if (!writer_->finish() || !produced) {
      if (writer_->stopped())
        log(settings_.outputPath, files_.reason(writer_->failure()));
      abandon();
      return kFailed;
    }
    if (const SystemError flushed = copy_->flush(); flushFailed(flushed)) {
      fail("sync", settings_.outputPath, flushed);
      abandon();
      return kFailed;
    }
    if (!platform::unchangedSince(original_.opened, files_.fileState(original_.file))) {
      changed();
      abandon();
      return kFailed;
    }
    files_.holdInterruptions();
    const Outcome outcome = rewrite();
    abandon();
    files_.releaseInterruptions();
    return outcome;
  }

  // A copy stays once the file may hold part of it; before that, the file
  // is as it was and the copy goes.
  void abandon() override {
    if (file_)
      (void)files_.close(*file_);
    file_.reset();
    copy_.reset();
  }

 private:
  Outcome rewrite() {
    const platform::OpenResult opened = files_.openForRewriting(original_, length_);
    if (opened.error.kind == SystemError::Kind::Changed) {
      changed();
      return kFailed;
    }
    if (opened.error.failed()) {
      fail("open", settings_.outputPath, opened.error);
      return kFailed;
    }
    file_ = opened.file;
    // From the first byte on, a failure stops the rewrite where it is and
    // keeps the copy: cutting the file there would only lose more.
    copy_->keep();
    const std::string kept = "; the sorted lines are kept in " + copy_->path();
    // The copy goes through the writer's buffer: the writer is done with it.
    std::uint64_t at = 0;
    for (;;) {
      const platform::ReadResult got = files_.readAt(copy_->file(), at, buffer_);
      if (got.error.failed()) {
        fail("read", copy_->path(), got.error);
        return kFailed;
      }
      if (got.bytes == 0)
        break;
      const platform::WriteResult written = files_.writeAll(*file_, buffer_.first(got.bytes));
      if (written.error.failed()) {
        log(settings_.outputPath, files_.reason(written.error) + kept);
        // Zeros that a reservation wrote past the old end are not the
        // file's: they go, and nothing of its own.
        (void)files_.truncate(*file_, std::max(original_.opened.size, at + written.bytes));
        return kFailed;
      }
      at += got.bytes;
    }
    // Old bytes past the new content would read as extra lines.
    if (const SystemError cut = files_.truncate(*file_, at); cut.failed()) {
      fail("write", settings_.outputPath, cut, kept);
      return kFailed;
    }
    const SystemError synced = files_.flush(*file_);
    if (flushFailed(synced)) {
      fail("sync", settings_.outputPath, synced, kept);
      return kFailed;
    }
    const SystemError closed = files_.close(*file_);
    file_.reset();
    if (closed.failed()) {
      fail("close", settings_.outputPath, closed, kept);
      return kFailed;
    }
    copy_->remove();
    return kWritten;
  }

  const platform::Original original_;
  std::uint64_t length_ = 0;
  std::unique_ptr<platform::Copy> copy_;
};

}  // namespace

const std::string& Output::sharedPath() const {
  static const std::string none;
  return none;
}

std::unique_ptr<Output> separateOutput(platform::Files& files, platform::Console& console,
                                       const Settings& settings, std::span<char> buffer,
                                       Progress& progress) {
  return std::make_unique<SeparateOutput>(files, console, settings, buffer, progress);
}

std::unique_ptr<Output> replacementOutput(platform::Files& files, platform::Console& console,
                                          const Settings& settings, std::span<char> buffer,
                                          Progress& progress, const platform::Original& original,
                                          bool shared) {
  return std::make_unique<ReplacementOutput>(files, console, settings, buffer, progress, original,
                                             shared);
}

std::unique_ptr<Output> rewriteOutput(platform::Files& files, platform::Console& console,
                                      const Settings& settings, std::span<char> buffer,
                                      Progress& progress, const platform::Original& original) {
  return std::make_unique<RewriteOutput>(files, console, settings, buffer, progress, original);
}

}  // namespace linesort
