// Sorted runs of lines in scratch files, for inputs larger than the memory
// the run may take: each run is written when the lines held in memory
// reach the budget, and all of them are merged back into one sorted
// sequence at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "sorting/line_store.h"
#include "sorting/line_writer.h"
#include "sorting/memory_plan.h"
#include "sorting/progress.h"

namespace linesort {

class SpilledRuns {
 public:
  // The scratch files go beside `outputPath` where they can, and to the
  // system's temporary directory once a write there finds the disk full;
  // failures are printed with the directory they went to, running out of
  // memory as a failure to read `inputPath`. Merges read with the buffers and the
  // fan-in of `plan`; runs are written through `writeBuffer`, borrowed,
  // while nothing else writes through it. Merge passes are shown on
  // `progress`, whose line goes before a failure is printed.
  SpilledRuns(platform::Files& files, platform::Console& console, const std::string& inputPath,
              const std::string& outputPath, const MemoryPlan& plan, std::span<char> writeBuffer,
              Progress* progress = nullptr);
  SpilledRuns(const SpilledRuns&) = delete;
  SpilledRuns& operator=(const SpilledRuns&) = delete;
  ~SpilledRuns();

  [[nodiscard]] bool empty() const { return runs_.empty(); }
  [[nodiscard]] std::size_t runCount() const { return runs_.size(); }

  // Writes the lines of `sorted`, in entry order, as one more run. False,
  // with the failure printed, when no scratch file can be made or written
  // (in either place).
  [[nodiscard]] bool add(const LineStore& sorted);

  // Merges runs into fewer, longer ones until all of them and the lines
  // of `last`, sorted, can be merged at once, and makes that merge ready:
  // its buffers taken, its first lines read. False, with the failure
  // printed, when a scratch file cannot be made, written or read, or
  // memory runs out.
  [[nodiscard]] bool prepareFinalMerge(const LineStore& last);

  // Carries out the merge made ready, into `writer`. False when a run
  // cannot be read back (printed) or when the writer stopped on a failure
  // (which its owner reports).
  [[nodiscard]] bool mergeInto(LineWriter& writer);

 private:
  struct ScratchFile;
  struct Run {
    // Shared by the runs it holds, and closed with the last of them.
    std::shared_ptr<ScratchFile> file;
    std::uint64_t offset;
    std::uint64_t length;
  };
  class Merge;

  [[nodiscard]] std::shared_ptr<ScratchFile> newScratchFile();
  [[nodiscard]] platform::SystemError writeRun(ScratchFile& file, const LineStore& sorted);
  // What became of a write into a scratch file that failed.
  enum class Retry {
    No,     // the failure stands, and is the caller's to print
    Moved,  // the runs are in the system's temporary directory now
    Failed  // moving them failed, and said why
  };
  [[nodiscard]] Retry retryElsewhere(const ScratchFile& file, platform::SystemError error);
  [[nodiscard]] Retry moveRunsAway(const std::string& fullDirectory);
  [[nodiscard]] std::optional<Run> mergeRuns(const std::vector<std::size_t>& merge);
  [[nodiscard]] std::unique_ptr<Merge> startMerge(const std::vector<Run>& runs,
                                                  const LineStore* last);
  [[nodiscard]] bool finishMerge(Merge& merge, LineWriter& writer);
  void fail(std::string_view operation, const std::string& directory, platform::SystemError error);
  void fail(std::string_view operation, const std::string& directory, std::string_view reason);

  platform::Files& files_;
  platform::Console& console_;
  std::string inputPath_;
  std::string outputPath_;
  MemoryPlan plan_;
  std::span<char> writeBuffer_;
  // Where new runs go: beside the output until a write there finds the
  // disk full, then in the system's temporary directory.
  bool inSystemDirectory_ = false;
  // The file that add() writes runs into, once the first is written.
  std::shared_ptr<ScratchFile> runFile_;
  std::vector<Run> runs_;
  std::unique_ptr<Merge> finalMerge_;
  Progress* progress_;
};

}  // namespace linesort
