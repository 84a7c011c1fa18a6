// The three ways a run writes its sorted lines: into a file of its own, into
// a new file that takes the input's name, or into the input itself,
// rewritten in place from a copy. Each is one object: open() makes the file
// with room for every byte, writer() takes the lines, commit() flushes them
// and puts them in place, abandon() drops what was made; the destructor
// abandons. Each reports its own failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "sorting/line_writer.h"
#include "sorting/progress.h"
#include "sorting/settings.h"

namespace linesort {

// How an output ended: every line in place, or a failure it reported.
enum class Outcome : std::uint8_t { Written, Failed };

class Output {
 public:
  enum class Opened : std::uint8_t {
    Yes,
    Failed,  // reported
    // A new file cannot take the input's place without losing something
    // users rely on; nothing was made, and a rewrite will do.
    NotReplaceable,
  };

  virtual ~Output() = default;

  // Makes or opens the file, with room for `length` bytes.
  [[nodiscard]] virtual Opened open(std::uint64_t length) = 0;
  // Where the lines go, after a successful open().
  [[nodiscard]] virtual LineWriter& writer() = 0;
  // Finishes the output once the lines went into writer(); `produced` is
  // false when their source stopped on a failure it reported.
  [[nodiscard]] virtual Outcome commit(bool produced) = 0;
  // Drops what is not committed yet, without a message.
  virtual void abandon() = 0;
  // A path by which other processes of the user write the lines instead
  // of writer(), after open(); empty unless the output was made shared.
  [[nodiscard]] virtual const std::string& sharedPath() const;
};

// Every output acts on its files through `files`, reports on `console`
// and writes through `buffer`, which it borrows: the writer's share of the
// run's memory. It erases `progress`'s line before each of its messages.

// The output file named by the settings, created or cut.
[[nodiscard]] std::unique_ptr<Output> separateOutput(platform::Files& files,
                                                     platform::Console& console,
                                                     const Settings& settings,
                                                     std::span<char> buffer, Progress& progress);

// A new file that takes the input's name in one step once it holds every
// sorted line on the device. A `shared` one is written by other processes
// through its sharedPath(), which they have done by the commit.
[[nodiscard]] std::unique_ptr<Output> replacementOutput(platform::Files& files,
                                                        platform::Console& console,
                                                        const Settings& settings,
                                                        std::span<char> buffer, Progress& progress,
                                                        const platform::Original& original,
                                                        bool shared = false);

// The input rewritten from its first byte, from a flushed copy of the
// sorted lines beside it that stays, and is named in the message, when the
// rewrite fails part-way.
[[nodiscard]] std::unique_ptr<Output> rewriteOutput(platform::Files& files,
                                                    platform::Console& console,
                                                    const Settings& settings,
                                                    std::span<char> buffer, Progress& progress,
                                                    const platform::Original& original);

}  // namespace linesort
