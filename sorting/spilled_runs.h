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
  // The scratch files go beside `outputPath` where they can; failures are
  // printed with the directory they went to, running out of memory as a
  // failure to read `inputPath`. Merges read with the buffers and the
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
  // with the failure printed, when no scratch file can be made or written.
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
  struct Run {
    std::uint64_t offset;
    std::uint64_t length;
  };
  class Merge;

  [[nodiscard]] bool openScratchFile(platform::FileHandle& file);
  [[nodiscard]] std::unique_ptr<Merge> startMerge(const std::vector<Run>& runs,
                                                  const LineStore* last);
  [[nodiscard]] bool finishMerge(Merge& merge, LineWriter& writer);
  void closeFile();
  void fail(std::string_view operation, platform::SystemError error);
  void fail(std::string_view operation, std::string_view reason);

  platform::Files& files_;
  platform::Console& console_;
  std::string inputPath_;
  std::string outputPath_;
  MemoryPlan plan_;
  std::span<char> writeBuffer_;
  std::string directory_;
  // The file that holds the runs, once the first is written.
  std::optional<platform::FileHandle> file_;
  // The file that a merge pass writes, until it takes file_'s place.
  std::optional<platform::FileHandle> passFile_;
  std::uint64_t fileEnd_ = 0;
  std::vector<Run> runs_;
  std::unique_ptr<Merge> finalMerge_;
  Progress* progress_;
};

}  // namespace linesort
