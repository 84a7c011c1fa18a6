// The console and the clocks as the core sees them: the standard streams
// that messages and the progress line go to, whether a person watches
// standard error, and the time for log lines and for pacing the progress
// line.
#pragma once

#include <cstdint>
#include <string_view>

namespace linesort::platform {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
};

class Console {
 public:
  virtual ~Console() = default;

  // Failures to print are ignored by every caller, so these report nothing.
  virtual void writeStandardOutput(std::string_view bytes) = 0;
  virtual void writeStandardError(std::string_view bytes) = 0;

  // For the progress line of a long run, which only a person watching a
  // terminal needs, and which must never reach a file or a pipe.
  // True when standard error is a terminal (a console on Windows).
  [[nodiscard]] virtual bool standardErrorIsTerminal() = 0;

  [[nodiscard]] virtual LocalTime localTime() = 0;

  // Milliseconds from an arbitrary start, on a clock that setting the
  // time of day does not move.
  [[nodiscard]] virtual std::uint64_t steadyMilliseconds() = 0;
};

}  // namespace linesort::platform
