#include "sorting/sort_run.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "sorting/line_reader.h"
#include "sorting/line_sort.h"
#include "sorting/line_store.h"
#include "sorting/line_writer.h"
#include "sorting/messages.h"
#include "sorting/output.h"
#include "sorting/progress.h"
#include "sorting/same_file.h"
#include "sorting/spilled_runs.h"
#include "sorting/trim.h"

namespace linesort {
namespace {

constexpr Outcome kFailure = Outcome::Failed;

// The one place where how a run ended becomes its exit status.
int exitStatus(Outcome outcome) {
  return outcome == Outcome::Written ? 0 : 1;
}

class Run {
 public:
  Run(const Settings& settings, platform::System& system, const MemoryPlan& plan)
      : settings_(settings),
        files_(system),
        console_(system),
        plan_(plan),
        lines_(system, plan.lines),
        progress_(console_, files_),
        sameFile_(files_, console_, settings_, progress_) {}

  // An allocation of the standard library failed part-way (the tables of
  // a merge, a message): a new file that has not taken the name goes, and
  // the old one stays.
  Outcome outOfMemory() {
    // The output's own destructor abandons it.
    output_.reset();
    spilled_.reset();
    if (input_.value >= 0)
      (void)files_.close(input_);
    fail("read", settings_.inputPath, kOutOfMemory);
    return kFailure;
  }

  Outcome run() {
    if (settings_.inputPath.empty() || settings_.outputPath.empty()) {
      printError(console_, "Invalid Input/Output, Check Arguments !");
      return kFailure;
    }
    const platform::OpenResult input = files_.openForReading(settings_.inputPath);
    if (input.error.failed()) {
      fail("open", settings_.inputPath, files_.reason(input.error));
      return kFailure;
    }
    input_ = input.file;
    const Outcome status = takeWriteBuffer() ? readSortAndWrite() : kFailure;
    // Scratch files go before the input; nothing of them is needed now.
    spilled_.reset();
    // Everything has been read already, so the input's close cannot lose
    // data.
    (void)files_.close(input_);
    return status;
  }

 private:
  Outcome readSortAndWrite() {
    const bool inPlace = sameFile_.inPlace(input_);
    if (inPlace && !sameFile_.canBeRewritten(input_))
      return kFailure;
    if (!sameFile_.lock(input_, inPlace))
      return kFailure;
    // Another program's open for writing, up to the commit, shows in the
    // file's state where the system grants a lease.
    if (inPlace)
      files_.takeLease(input_);
    if (!readAllLines())
      return kFailure;
    if (inPlace && !sameFile_.unchangedSinceOpen(input_))
      return kFailure;
    progress_.sorting(lines_.size());
    sortLines(lines_);
    // Everything up to the final merge happens before the output is
    // touched.
    if (spilled_ && !spilled_->prepareFinalMerge(lines_))
      return kFailure;
    return writeSorted(inPlace);
  }

  // Puts the sorted lines into `writer`: those held, or the merge of the
  // runs on disk with them. False when it stopped on a failure it
  // reported.
  bool writeLines(LineWriter& writer) {
    if (spilled_)
      return spilled_->mergeInto(writer);
    addLines(writer, lines_);
    return true;
  }

  // The file is the only copy of its lines, so they go into a new file that
  // takes its name in one step, or where none can, into the file itself
  // from a copy.
  Outcome writeSorted(bool inPlace) {
    output_ = inPlace ? replacementOutput(files_, console_, settings_, writeBuffer_, progress_,
                                          original())
                      : separateOutput(files_, console_, settings_, writeBuffer_, progress_);
    Output::Opened opened = output_->open(outputLength_);
    if (opened == Output::Opened::NotReplaceable) {
      output_ = rewriteOutput(files_, console_, settings_, writeBuffer_, progress_, original());
      opened = output_->open(outputLength_);
    }
    if (opened != Output::Opened::Yes)
      return kFailure;
    LineWriter& writer = output_->writer();
    writer.reportTo(progress_);
    progress_.writing(outputLength_, writer.output());
    const bool produced = writeLines(writer);
    const Outcome status = output_->commit(produced);
    output_.reset();
    return status;
  }

  // Reads every line into `lines_`, writing sorted runs to scratch files
  // whenever memory is spent. On failure prints why and returns false; the
  // output has not been touched then.
  bool readAllLines() {
    LineReader reader(files_, input_);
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
          fail("read", settings_.inputPath, kOutOfMemory);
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
        fail("read", settings_.inputPath, files_.reason(reader.readError()));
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

  // The writer's buffer is taken before the lines fill the memory, so that
  // the runs and the output go out in large requests however little is
  // left then. Smaller ones do, down to room for a longest line.
  bool takeWriteBuffer() {
    for (std::size_t size = std::max(plan_.writeBuffer, kLeastWriteBuffer);;
         size = std::max(size / 2, kLeastWriteBuffer)) {
      writeBufferMemory_.reset(new (std::nothrow) char[size]);
      if (writeBufferMemory_) {
        writeBuffer_ = {writeBufferMemory_.get(), size};
        return true;
      }
      if (size == kLeastWriteBuffer)
        break;
    }
    fail("read", settings_.inputPath, kOutOfMemory);
    return false;
  }

  // Sorts the lines held and writes them out as a run, so that their
  // memory takes the next ones. From the first run on, merging needs its
  // share of the memory, so the lines keep the rest; and where memory ran
  // out before the plan's share did, what the lines got is all there is.
  bool spill() {
    progress_.writingRun(spilled_ ? spilled_->runCount() + 1 : 1);
    sortLines(lines_);
    if (!spilled_) {
      plan_ = plan_.forLinesThatGot(lines_.memoryTaken());
      spilled_.emplace(files_, console_, settings_.inputPath, settings_.outputPath, plan_,
                       writeBuffer_, &progress_);
    }
    if (!spilled_->add(lines_))
      return false;
    if (spilled_->runCount() == 1)
      lines_.setBudget(plan_.linesWhileMerging);
    else
      lines_.clear();
    progress_.reading(input_);
    return true;
  }

  platform::Original original() const { return sameFile_.original(input_); }

  void fail(std::string_view operation, std::string_view path, std::string_view reason) {
    progress_.erase();
    printError(console_, describe(operation, path, reason));
  }

  const Settings& settings_;
  platform::Files& files_;
  platform::Console& console_;
  MemoryPlan plan_;
  std::unique_ptr<char[]> writeBufferMemory_;
  std::span<char> writeBuffer_;
  LineStore lines_;
  // Erased at the latest when the run is over, before the process ends;
  // the scratch files and the output report to it, so it outlives them.
  Progress progress_;
  std::optional<SpilledRuns> spilled_;
  std::uint64_t outputLength_ = 0;  // every line with its CR LF
  platform::FileHandle input_;
  SameFile sameFile_;
  std::unique_ptr<Output> output_;
};

}  // namespace

int runSortWithPlan(const Settings& settings, platform::System& system, const MemoryPlan& plan) {
  Run run(settings, system, plan);
  // Errors are values everywhere else; only the standard library's
  // containers report a failed allocation by throwing.
  try {
    return exitStatus(run.run());
  } catch (const std::bad_alloc&) {
    return exitStatus(run.outOfMemory());
  }
}

int runSort(const Settings& settings, platform::System& system) {
  return runSortWithPlan(settings, system, planWithin(memoryFrom(system.memoryFigures())));
}

}  // namespace linesort
