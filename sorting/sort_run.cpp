#include "sorting/sort_run.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "sorting/line_reader.h"
#include "sorting/line_sort.h"
#include "sorting/line_store.h"
#include "sorting/line_writer.h"
#include "sorting/messages.h"
#include "sorting/progress.h"
#include "sorting/spilled_runs.h"
#include "sorting/trim.h"

namespace linesort {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// Data that the device may not hold is a failure, but a file kind that
// cannot be flushed at all (a pipe, a null device) is not.
bool flushFailed(platform::SystemError error) {
  return error.failed() && error.kind != platform::SystemError::Kind::NotSupported;
}

bool changed(const platform::FileState& before, const platform::FileStateResult& now) {
  return now.error.failed() || now.state.size != before.size ||
         now.state.modified != before.modified;
}

// Puts the sorted lines into a writer; false when it stopped on a failure
// that it has reported itself.
using LineProducer = std::function<bool(LineWriter&)>;

class Run {
 public:
  Run(const Settings& settings, platform::System& system, const SortLimits& limits)
      : settings_(settings),
        system_(system),
        limits_(limits),
        lines_(system, limits.memory),
        progress_(system) {}

  // An allocation of the standard library failed part-way (the tables of
  // a merge, a message): a new file that has not taken the name goes, and
  // the old one stays.
  int outOfMemory() {
    if (replacement_)
      discardReplacement(*replacement_);
    spilled_.reset();
    if (input_.value >= 0)
      (void)system_.close(input_);
    fail("read", settings_.inputPath, "out of memory");
    return kFailure;
  }

  int run() {
    if (settings_.inputPath.empty() || settings_.outputPath.empty()) {
      printError(system_, "Invalid Input/Output, Check Arguments !");
      return kFailure;
    }
    const platform::OpenResult input = system_.openForReading(settings_.inputPath);
    if (input.error.failed()) {
      fail("open", settings_.inputPath, system_.reason(input.error));
      return kFailure;
    }
    input_ = input.file;
    const int status = readSortAndWrite();
    // Scratch files go before the input; nothing of them is needed now.
    spilled_.reset();
    // Everything has been read already, so the input's close cannot lose
    // data.
    (void)system_.close(input_);
    return status;
  }

 private:
  int readSortAndWrite() {
    // Decided before reading: a pipe that is both input and output would
    // be drained by the reading and then wait for a reader forever.
    const bool inPlace = system_.sameFile(input_, settings_.outputPath);
    if (inPlace && !sameFileCanBeRewritten())
      return kFailure;
    if (!readAllLines())
      return kFailure;
    if (inPlace && !unchangedSinceOpen())
      return kFailure;
    progress_.sorting(lines_.size());
    sortLines(lines_);
    LineProducer producer = [this](LineWriter& writer) {
      addLines(writer, lines_);
      return true;
    };
    if (spilled_) {
      // Everything up to the final merge happens before the output is
      // touched.
      if (!spilled_->prepareFinalMerge(lines_))
        return kFailure;
      producer = [this](LineWriter& writer) { return spilled_->mergeInto(writer); };
    }
    return inPlace ? replaceInput(producer) : writeOutput(producer);
  }

  // Reads every line into `lines_`, writing sorted runs to scratch files
  // whenever memory is spent. On failure prints why and returns false; the
  // output has not been touched then.
  bool readAllLines() {
    LineReader reader(system_, input_);
    progress_.reading(input_);
    while (reader.nextLine()) {
      progress_.advance(reader.bytesRead());
      const std::string_view line = reader.currentLine();
      if (store(line))
        continue;
      // A store that holds no lines always takes one, unless memory has
      // really run out.
      if (lines_.size() == 0 || !spill() || !store(line)) {
        if (lines_.size() == 0)
          fail("read", settings_.inputPath, "out of memory");
        return false;
      }
    }
    switch (reader.stopReason()) {
      case StopReason::EndOfInput:
        return true;
      case StopReason::LineTooLong:
        fail("read", settings_.inputPath,
             "line " + std::to_string(reader.linesHandedOut() + 1) + " is longer than 65535 bytes");
        return false;
      case StopReason::ReadFailure:
        fail("read", settings_.inputPath, system_.reason(reader.readError()));
        return false;
      case StopReason::None:
        break;
    }
    return false;
  }

  // Only the bytes that the line keeps are copied: trimming the reader's
  // bytes first gives the same entry as trimming the copy, without reading
  // back bytes that were just stored, and the white space takes no room.
  bool store(std::string_view line) {
    if (settings_.trimSpaces)
      line = trimWhiteSpace(line);
    const char* copy = lines_.copy(line);
    if (copy == nullptr || !lines_.append(copy, line.size()))
      return false;
    outputLength_ += line.size() + 2;
    return true;
  }

  // Sorts the lines held and writes them out as a run, so that their
  // memory takes the next ones. From the first run on, merging needs its
  // share of the memory, so the lines keep the rest; and where memory ran
  // out before the budget did, what the lines got is all there is.
  bool spill() {
    progress_.writingRun(spilled_ ? spilled_->runCount() + 1 : 1);
    sortLines(lines_);
    if (!spilled_) {
      limits_.memory = std::min(limits_.memory, lines_.memoryTaken());
      limits_.mergeMemory = std::min(limits_.mergeMemory, limits_.memory / 2);
      spilled_.emplace(system_, settings_.inputPath, settings_.outputPath, limits_, &progress_);
    }
    if (!spilled_->add(lines_))
      return false;
    if (spilled_->runCount() == 1)
      lines_.setBudget(limits_.memory - limits_.mergeMemory);
    else
      lines_.clear();
    progress_.reading(input_);
    return true;
  }

  // The same file as input and output must be a regular one, whose state
  // at the open is kept to see whether anyone changes it meanwhile.
  bool sameFileCanBeRewritten() {
    const platform::FileStateResult state = system_.fileState(input_);
    if (state.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(state.error));
      return false;
    }
    opened_ = state.state;
    switch (opened_.kind) {
      case platform::FileKind::Regular:
      // Reading a directory fails, and says so.
      case platform::FileKind::Directory:
        return true;
      case platform::FileKind::Pipe:
        fail("open", settings_.outputPath, "input and output are the same pipe");
        return false;
      case platform::FileKind::Device:
        fail("open", settings_.outputPath, "input and output are the same device");
        return false;
      case platform::FileKind::Other:
        break;
    }
    fail("open", settings_.outputPath, "input and output are the same file");
    return false;
  }

  // Lines that another process writes into the file while it is read could
  // be half read, and would be lost by the rewrite in any case.
  bool unchangedSinceOpen() {
    if (!changed(opened_, system_.fileState(input_)) &&
        system_.sameFile(input_, settings_.outputPath))
      return true;
    fail("read", settings_.inputPath, "changed while being read");
    return false;
  }

  int writeOutput(const LineProducer& produce) {
    const platform::OpenResult output = system_.createForWriting(settings_.outputPath);
    if (output.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(output.error));
      return kFailure;
    }
    return writeAndFinish(output.file, produce);
  }

  // Writes the lines, each failed one logged, then flushes and closes the
  // output, reporting what may not have reached the device.
  int writeAndFinish(platform::FileHandle output, const LineProducer& produce) {
    LineWriter writer(system_, output, settings_.outputPath, LineWriter::OnFailure::LogEachLine);
    writer.reportTo(progress_);
    progress_.writing(outputLength_, output);
    const bool produced = produce(writer);
    int status = writer.finish() && produced ? kSuccess : kFailure;
    if (inPlaceRewrite_) {
      // Old bytes past the new content would read as extra lines.
      const platform::SystemError cut = system_.truncateAtPosition(output);
      if (cut.failed()) {
        fail("write", settings_.outputPath, system_.reason(cut));
        status = kFailure;
      }
    }
    const platform::SystemError flushed = system_.flush(output);
    if (flushFailed(flushed)) {
      fail("sync", settings_.outputPath, system_.reason(flushed));
      status = kFailure;
    }
    return closeOutput(output) ? status : kFailure;
  }

  // The file is the only copy of its lines, so the sorted lines go into a
  // new file that takes the old one's name in one step, once it is on the
  // device: whenever the run ends, the name holds all of the old bytes or
  // all of the new ones. Room for the new file is secured first.
  int replaceInput(const LineProducer& produce) {
    const platform::OpenResult replacement =
        system_.createReplacement(input_, settings_.outputPath, outputLength_);
    if (replacement.error.kind == platform::SystemError::Kind::NotReplaceable)
      return rewriteInPlace(produce);
    if (replacement.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(replacement.error));
      return kFailure;
    }
    const platform::FileHandle file = replacement.file;
    replacement_ = file;

    LineWriter writer(system_, file, settings_.outputPath, LineWriter::OnFailure::Stop);
    writer.reportTo(progress_);
    progress_.writing(outputLength_, file);
    const bool produced = produce(writer);
    if (!writer.finish() || !produced) {
      discardReplacement(file);
      // A scratch file that failed has said so; a write is logged like
      // the failed lines of other outputs.
      progress_.erase();
      if (writer.stopped())
        logError(system_,
                 describe("write", settings_.outputPath, system_.reason(writer.failure())));
      return kFailure;
    }
    const platform::SystemError flushed = system_.flush(file);
    if (flushFailed(flushed)) {
      discardReplacement(file);
      fail("sync", settings_.outputPath, system_.reason(flushed));
      return kFailure;
    }
    // The last moment to notice a writer that came after the reading.
    if (changed(opened_, system_.fileState(input_))) {
      discardReplacement(file);
      fail("read", settings_.inputPath, "changed while being read");
      return kFailure;
    }
    const platform::SystemError committed = system_.commitReplacement(file);
    if (committed.failed()) {
      discardReplacement(file);
      fail("sync", settings_.outputPath, system_.reason(committed));
      return kFailure;
    }
    replacement_.reset();
    int status = kSuccess;
    const platform::SystemError named = system_.flushDirectory(file);
    if (flushFailed(named)) {
      fail("sync", settings_.outputPath, system_.reason(named));
      status = kFailure;
    }
    return closeOutput(file) ? status : kFailure;
  }

  // Where a new file cannot take the old one's place, the file is
  // rewritten from its first byte, and only once the device has room for
  // all of the new content: the CR LF line ends can make it grow.
  int rewriteInPlace(const LineProducer& produce) {
    const platform::OpenResult output =
        system_.openForRewriting(settings_.outputPath, outputLength_);
    if (output.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(output.error));
      return kFailure;
    }
    inPlaceRewrite_ = true;
    return writeAndFinish(output.file, produce);
  }

  // The last step of every output: a failed close may have lost bytes
  // that the system still held for the file.
  bool closeOutput(platform::FileHandle output) {
    const platform::SystemError closed = system_.close(output);
    if (closed.failed())
      fail("close", settings_.outputPath, system_.reason(closed));
    return !closed.failed();
  }

  void fail(std::string_view operation, std::string_view path, std::string_view reason) {
    progress_.erase();
    printError(system_, describe(operation, path, reason));
  }

  void discardReplacement(platform::FileHandle file) {
    system_.discardReplacement(file);
    replacement_.reset();
  }

  const Settings& settings_;
  platform::System& system_;
  SortLimits limits_;
  LineStore lines_;
  std::optional<SpilledRuns> spilled_;
  std::uint64_t outputLength_ = 0;  // every line with its CR LF
  platform::FileHandle input_;
  platform::FileState opened_;
  bool inPlaceRewrite_ = false;
  // The new file of a file sorted into itself, until it takes the name.
  std::optional<platform::FileHandle> replacement_;
  // Erased at the latest when the run is over, before the process ends.
  Progress progress_;
};

}  // namespace

int runSortWithLimits(const Settings& settings, platform::System& system,
                      const SortLimits& limits) {
  Run run(settings, system, limits);
  // Errors are values everywhere else; only the standard library's
  // containers report a failed allocation by throwing.
  try {
    return run.run();
  } catch (const std::bad_alloc&) {
    return run.outOfMemory();
  }
}

int runSort(const Settings& settings, platform::System& system) {
  return runSortWithLimits(settings, system, limitsFrom(system.memoryFigures()));
}

}  // namespace linesort
