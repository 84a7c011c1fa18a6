// The progress line of a long run: what it is doing and how far it has
// come, on standard error while that is a terminal, drawn over itself.
//
// The line appears once the run has taken kDelay milliseconds, is redrawn
// at most every kInterval milliseconds, and is erased before any message
// and at the end, so that what stays on the terminal is what a run without
// it leaves. Where standard error is not a terminal it writes nothing and
// never reads the clock, so files and pipes see no trace of it.
//
// Example lines: "reading 412 of 1024 MiB", "sorting 5,406,775 lines",
// "sorting and writing run 3 of about 8", "merging runs 40 of 120",
// "writing 12.5 of 20.0 GiB".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/console.h"
#include "platform/files.h"

namespace linesort {

class Progress {
 public:
  static constexpr std::uint64_t kDelay = 1000;
  static constexpr std::uint64_t kInterval = 250;
  // Bytes between two readings of the clock while a phase counts bytes.
  static constexpr std::uint64_t kStep = std::uint64_t{64} << 10;

  // The run starts now, as far as kDelay is concerned. The line goes to
  // `console`; `files` tells how large the input and what the output is.
  Progress(platform::Console& console, platform::Files& files);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { finish(); }

  // The phases, each entered by one call. Reading `input`: bytes of its
  // size where it is a regular file, bytes alone where it has none.
  void reading(platform::FileHandle input);
  // Sorting `lines` lines in memory, which tells no more until it ends.
  void sorting(std::size_t lines);
  // Sorting and writing run `run` to a scratch file. How many there will
  // be follows from the input's size and what reading has come to.
  void writingRun(std::size_t run);
  // Merging runs into fewer: the first `done` of `runs`.
  void merging(std::size_t done, std::size_t runs);
  // Writing the output: bytes of `total`. Where `output` is a device,
  // perhaps the very terminal, the lines get the screen to themselves:
  // the progress line goes for good.
  void writing(std::uint64_t total, platform::FileHandle output);

  // How many bytes the phase has done. Cheap enough for every line: the
  // clock is read only once `done` is kStep past its last reading.
  void advance(std::uint64_t done) {
    done_ = done;
    if (done >= nextLook_)
      look(done);
  }

  // Erases the line, if one is shown, before a message; it comes back
  // with the next reading of the clock.
  void erase();
  // Erases the line for good.
  void finish();

 private:
  enum class Phase : std::uint8_t { None, Reading, Sorting, WritingRun, Merging, Writing };
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  void enter(Phase phase, std::uint64_t total, std::size_t count, std::size_t of,
             std::uint64_t done = 0);
  void look(std::uint64_t done);
  [[nodiscard]] std::string text() const;

  platform::Console& console_;
  platform::Files& files_;
  bool enabled_ = false;
  std::uint64_t start_ = 0;
  std::uint64_t lastDraw_ = 0;
  std::uint64_t nextLook_ = kNever;
  Phase phase_ = Phase::None;
  bool redraw_ = false;  // the text changed, or the line was erased
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;  // 0: not known
  std::size_t count_ = 0;
  std::size_t of_ = 0;  // 0: not known
  std::uint64_t inputSize_ = 0;
  std::uint64_t bytesRead_ = 0;
  std::size_t width_ = 0;  // of the line on the terminal; 0 when none is shown
};

}  // namespace linesort
