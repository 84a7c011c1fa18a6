/*
 * Keeps one status line on the terminal up to date by drawing over it. Each phase call stores its
 * figures through enter, which marks the text stale and calls look; byte counts reach look through
 * advance. Only look draws, and it leaves the width of what is shown in width_, which erase needs
 * to blank it. Once finish has run, phase calls and advance have no effect.
 */
#include "sorting/progress.h"

#include <algorithm>

namespace linesort {
namespace {

constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// 5406775 as "5,406,775".
std::string grouped(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string text;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // The comma goes before a digit when the digits left, itself included, are a multiple of
    // three: 5406775 gets one at index 1 and at index 4. Index 0 is excluded, or 300000 would
    // start with a comma.
    if (at != 0 && (digits.size() - at) % 3 == 0)
      text.push_back(',');
    text.push_back(digits[at]);
  }
  return text;
}

// Byte counts in the unit that suits the larger of them, so that both read
// alike: "412 of 1024 MiB", "12.5 of 20.0 GiB".
std::string amounts(std::uint64_t done, std::uint64_t total, bool totalKnown) {
  const std::uint64_t larger = std::max(done, total);
  std::string text;
  auto add = [&](std::uint64_t bytes) {
    if (larger >= 10 * kGiB) {
      // A tenth of a GiB and the quotient are both rounded down; 20 GiB gives 200 tenths, shown as
      // "20.0".
      const std::uint64_t tenths = bytes / (kGiB / 10);
      text.append(std::to_string(tenths / 10)).append(".").append(std::to_string(tenths % 10));
    } else {
      text.append(std::to_string(bytes / (larger >= kMiB ? kMiB : kKiB)));
    }
  };
  add(done);
  if (totalKnown) {
    text.append(" of ");
    add(total);
  }
  text.append(larger >= 10 * kGiB ? " GiB" : larger >= kMiB ? " MiB" : " KiB");
  return text;
}

}  // namespace

Progress::Progress(platform::Console& console, platform::Files& files)
    : console_(console), files_(files), enabled_(console.standardErrorIsTerminal()) {
  if (enabled_)
    start_ = console_.steadyMilliseconds();
}

void Progress::reading(platform::FileHandle input) {
  if (!enabled_)
    return;
  const platform::FileStateResult state = files_.fileState(input);
  // A failed query counts as size 0, like a pipe, and text() then shows the bytes read without a
  // total.
  inputSize_ = !state.error.failed() && state.state.kind == platform::FileKind::Regular
                   ? state.state.size
                   : 0;
  // Reading goes on where it stopped for a run.
  enter(Phase::Reading, inputSize_, 0, 0, bytesRead_);
}

void Progress::sorting(std::size_t lines) {
  enter(Phase::Sorting, 0, lines, 0);
}

void Progress::writingRun(std::size_t run) {
  // Each run holds about as much of the input as those before it; the
  // lines read after the last one are merged from memory.
  if (phase_ == Phase::Reading)
    bytesRead_ = done_;
  std::size_t runs = 0;
  // With 1 MiB of 4 read after run 3, the estimate is 4 * 3 / 1 = 12. The test for zero also
  // guards the division, and the maximum keeps the estimate from falling below the current run if
  // more was read than the size promised.
  if (inputSize_ != 0 && bytesRead_ != 0)
    runs = std::max<std::size_t>(run, static_cast<std::size_t>(inputSize_ * run / bytesRead_));
  enter(Phase::WritingRun, 0, run, runs);
}

void Progress::merging(std::size_t done, std::size_t runs) {
  enter(Phase::Merging, 0, done, runs);
}

void Progress::writing(std::uint64_t total, platform::FileHandle output) {
  if (!enabled_)
    return;
  const platform::FileStateResult state = files_.fileState(output);
  if (!state.error.failed() && state.state.kind == platform::FileKind::Device) {
    finish();
    return;
  }
  enter(Phase::Writing, total, 0, 0);
}

void Progress::enter(Phase phase, std::uint64_t total, std::size_t count, std::size_t of,
                     std::uint64_t done) {
  if (!enabled_)
    return;
  phase_ = phase;
  total_ = total;
  count_ = count;
  of_ = of;
  // Lets the new phase skip the kInterval wait, though not kDelay.
  redraw_ = true;
  look(done);
}

void Progress::look(std::uint64_t done) {
  done_ = done;
  // Set before the early returns, so looks that draw nothing also put off the next reading of the
  // clock by kStep.
  nextLook_ = done + kStep;
  const std::uint64_t now = console_.steadyMilliseconds();
  if (now - start_ < kDelay)
    return;
  if (!redraw_ && now - lastDraw_ < kInterval)
    return;
  const std::string line = text();
  std::string drawn(1, '\r');
  drawn.append(line);
  // What is left of a longer line before it goes under blanks.
  if (width_ > line.size())
    drawn.append(width_ - line.size(), ' ');
  console_.writeStandardError(drawn);
  // The widest text since the last erase counts, not the latest, because the blanks behind a
  // shorter text still belong to the line.
  width_ = std::max(width_, line.size());
  lastDraw_ = now;
  redraw_ = false;
}

std::string Progress::text() const {
  std::string text;
  switch (phase_) {
    case Phase::Reading:
      text.append("reading ").append(amounts(done_, total_, total_ != 0));
      break;
    case Phase::Sorting:
      text.append("sorting ").append(grouped(count_)).append(count_ == 1 ? " line" : " lines");
      break;
    case Phase::WritingRun:
      text.append("sorting and writing run ").append(grouped(count_));
      if (of_ != 0)
        text.append(" of about ").append(grouped(of_));
      break;
    case Phase::Merging:
      text.append("merging runs ").append(grouped(count_)).append(" of ").append(grouped(of_));
      break;
    case Phase::Writing:
      text.append("writing ").append(amounts(done_, total_, true));
      break;
    case Phase::None:
      break;
  }
  return text;
}

void Progress::erase() {
  // With nothing shown, no byte is written, so callers may erase before any message.
  if (width_ == 0)
    return;
  std::string blank = "\r";
  blank.append(width_, ' ');
  blank += '\r';
  console_.writeStandardError(blank);
  width_ = 0;
  redraw_ = true;
}

void Progress::finish() {
  erase();
  enabled_ = false;
  // Without this, advance would go on reading the clock for a line that is gone.
  nextLook_ = kNever;
}

}  // namespace linesort
