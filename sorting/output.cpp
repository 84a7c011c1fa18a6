#include "sorting/output.h"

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

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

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
  // or kFailure when either failed.
  int flushAndClose(int status) {
    const SystemError flushed = files_.flush(*file_);
    if (flushFailed(flushed)) {
      fail("sync", settings_.outputPath, flushed);
      status = kFailure;
    }
    const SystemError closed = files_.close(*file_);
    file_.reset();
    if (closed.failed()) {
      fail("close", settings_.outputPath, closed);
      status = kFailure;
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

  int commit(bool produced) override {
    return flushAndClose(writer_->finish() && produced ? kSuccess : kFailure);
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
                    std::span<char> buffer, Progress& progress, const SameFile& same)
      : OutputBase(files, console, settings, buffer, progress), same_(same) {}
  ~ReplacementOutput() override { abandon(); }

  Opened open(std::uint64_t length) override {
    const platform::ReplacementResult made =
        files_.createReplacement(same_.input, settings_.outputPath, length);
    if (!made.replaceable)
      return Opened::NotReplaceable;
    if (made.error.failed()) {
      fail("open", settings_.outputPath, made.error);
      return Opened::Failed;
    }
    file_ = made.file;
    startWriter(*file_, LineWriter::OnFailure::Stop);
    return Opened::Yes;
  }

  int commit(bool produced) override {
    if (!writer_->finish() || !produced) {
      abandon();
      // A scratch file that failed has said so; a write is logged like
      // the failed lines of other outputs.
      if (writer_->stopped())
        log(settings_.outputPath, files_.reason(writer_->failure()));
      return kFailure;
    }
    const SystemError flushed = files_.flush(*file_);
    if (flushFailed(flushed)) {
      abandon();
      fail("sync", settings_.outputPath, flushed);
      return kFailure;
    }
    // The last moment to notice a writer that came after the reading; the
    // commit itself then checks that the name still holds the file read.
    if (changedSince(same_.opened, files_.fileState(same_.input))) {
      abandon();
      changed();
      return kFailure;
    }
    const SystemError committed = files_.commitReplacement(*file_);
    if (committed.kind == SystemError::Kind::Changed) {
      abandon();
      changed();
      return kFailure;
    }
    if (committed.failed()) {
      const std::string kept = files_.keptReplacement(*file_);
      abandon();
      if (kept.empty())
        fail("sync", settings_.outputPath, committed);
      else
        fail("sync", settings_.outputPath, keptIn(files_.reason(committed), kept));
      return kFailure;
    }
    // From here on the name holds the sorted lines.
    int status = kSuccess;
    const SystemError named = files_.flushDirectory(*file_);
    if (flushFailed(named)) {
      fail("sync", settings_.outputPath, named, kSortedInPlace);
      status = kFailure;
    }
    const SystemError closed = files_.close(*file_);
    file_.reset();
    if (closed.failed()) {
      fail("close", settings_.outputPath, closed, kSortedInPlace);
      status = kFailure;
    }
    return status;
  }

  void abandon() override {
    if (file_)
      files_.discardReplacement(*file_);
    file_.reset();
  }

 private:
  const SameFile same_;
};

// ---- The input rewritten in place ---------------------------------------------

// The rewrite cannot be atomic, so it is made recoverable: the sorted lines
// go whole into a flushed copy first, the file is rewritten from the copy,
// and the copy goes only once the file is flushed. Where the system keeps
// no copy, the lines go straight into the file, each failed one logged.
class RewriteOutput final : public OutputBase {
 public:
  RewriteOutput(platform::Files& files, platform::Console& console, const Settings& settings,
                std::span<char> buffer, Progress& progress, const SameFile& same)
      : OutputBase(files, console, settings, buffer, progress), same_(same) {}
  ~RewriteOutput() override { abandon(); }

  Opened open(std::uint64_t length) override {
    length_ = length;
    const platform::CopyResult copy = files_.createCopy(same_.input, length);
    if (copy.error.kind == SystemError::Kind::NotSupported)
      return openFile() ? Opened::Yes : Opened::Failed;
    // Until the file itself is touched, a failure of the copy reads as
    // the same failure of a new file would: the file keeps its old bytes.
    if (copy.error.failed()) {
      fail("open", settings_.outputPath, copy.error);
      return Opened::Failed;
    }
    copy_ = copy.file;
    copyPath_ = copy.path;
    startWriter(*copy_, LineWriter::OnFailure::Stop);
    return Opened::Yes;
  }

  int commit(bool produced) override {
    return copy_ ? commitFromCopy(produced) : commitDirectly(produced);
  }

  // A copy stays once the file may hold part of it; before that, the file
  // is as it was and the copy goes.
  void abandon() override {
    if (file_)
      (void)files_.close(*file_);
    else if (copy_)
      (void)files_.removeCopy(*copy_);
    if (copy_ && file_)
      (void)files_.close(*copy_);
    file_.reset();
    copy_.reset();
  }

 private:
  bool openFile() {
    const platform::OpenResult opened =
        files_.openForRewriting(same_.input, settings_.outputPath, length_);
    if (opened.error.kind == SystemError::Kind::Changed) {
      changed();
      return false;
    }
    if (opened.error.failed()) {
      fail("open", settings_.outputPath, opened.error);
      return false;
    }
    file_ = opened.file;
    if (!copy_)
      startWriter(*file_, LineWriter::OnFailure::LogEachLine);
    return true;
  }

  int commitFromCopy(bool produced) {
    if (!writer_->finish() || !produced) {
      if (writer_->stopped())
        log(settings_.outputPath, files_.reason(writer_->failure()));
      abandon();
      return kFailure;
    }
    const SystemError flushed = files_.flush(*copy_);
    if (flushFailed(flushed)) {
      fail("sync", settings_.outputPath, flushed);
      abandon();
      return kFailure;
    }
    if (changedSince(same_.opened, files_.fileState(same_.input))) {
      changed();
      abandon();
      return kFailure;
    }
    if (!openFile()) {
      abandon();
      return kFailure;
    }
    // From the first byte on, a failure stops the rewrite where it is and
    // keeps the copy: cutting the file there would only lose more.
    const std::string kept = "; the sorted lines are kept in " + copyPath_;
    // The copy goes through the writer's buffer: the writer is done with it.
    for (std::uint64_t at = 0;;) {
      const platform::ReadResult got = files_.readAt(*copy_, at, buffer_);
      if (got.error.failed()) {
        fail("read", copyPath_, got.error);
        abandon();
        return kFailure;
      }
      if (got.bytes == 0)
        break;
      const platform::WriteResult written = files_.writeAll(*file_, buffer_.first(got.bytes));
      if (written.error.failed()) {
        log(settings_.outputPath, files_.reason(written.error) + kept);
        abandon();
        return kFailure;
      }
      at += got.bytes;
    }
    // Old bytes past the new content would read as extra lines.
    if (const SystemError cut = files_.truncateAtPosition(*file_); cut.failed()) {
      fail("write", settings_.outputPath, cut, kept);
      abandon();
      return kFailure;
    }
    const SystemError synced = files_.flush(*file_);
    if (flushFailed(synced)) {
      fail("sync", settings_.outputPath, synced, kept);
      abandon();
      return kFailure;
    }
    const SystemError closed = files_.close(*file_);
    file_.reset();
    if (closed.failed()) {
      fail("close", settings_.outputPath, closed, kept);
      (void)files_.close(*copy_);
      copy_.reset();
      return kFailure;
    }
    (void)files_.removeCopy(*copy_);
    copy_.reset();
    return kSuccess;
  }

  int commitDirectly(bool produced) {
    int status = writer_->finish() && produced ? kSuccess : kFailure;
    // Old bytes past the new content would read as extra lines.
    if (const SystemError cut = files_.truncateAtPosition(*file_); cut.failed()) {
      fail("write", settings_.outputPath, cut);
      status = kFailure;
    }
    return flushAndClose(status);
  }

  const SameFile same_;
  std::uint64_t length_ = 0;
  std::optional<FileHandle> copy_;
  std::string copyPath_;
};

}  // namespace

bool changedSince(const platform::FileState& before, const platform::FileStateResult& now) {
  return now.error.failed() || now.state.size != before.size ||
         now.state.modified != before.modified || now.state.changed != before.changed ||
         now.state.volume != before.volume || now.state.fileId != before.fileId;
}

std::unique_ptr<Output> separateOutput(platform::Files& files, platform::Console& console,
                                       const Settings& settings, std::span<char> buffer,
                                       Progress& progress) {
  return std::make_unique<SeparateOutput>(files, console, settings, buffer, progress);
}

std::unique_ptr<Output> replacementOutput(platform::Files& files, platform::Console& console,
                                          const Settings& settings, std::span<char> buffer,
                                          Progress& progress, const SameFile& same) {
  return std::make_unique<ReplacementOutput>(files, console, settings, buffer, progress, same);
}

std::unique_ptr<Output> rewriteOutput(platform::Files& files, platform::Console& console,
                                      const Settings& settings, std::span<char> buffer,
                                      Progress& progress, const SameFile& same) {
  return std::make_unique<RewriteOutput>(files, console, settings, buffer, progress, same);
}

}  // namespace linesort
