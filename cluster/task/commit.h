// The commit step: OUTPUT put in the place of the input it was sorted
// from, by linesort's own replacement or rewrite, for a driver whose
// workers write the sorted bytes. A conversation of lines:
//
//   task:   "in place" (or "separate": nothing for the task to do; it ends)
//   driver: "create LENGTH"
//   task:   "shared PATH" (the workers write into PATH) or "rewrite" (they
//           write into the file handed as --lines)
//   driver: "commit"
//
// and the task ends with linesort's status. Anything else from the driver,
// or the end of its input, discards what was made: nothing is left. Every
// failure is printed as linesort prints it, and the task ends with 1.
#pragma once

#include <span>
#include <string>

#include "platform/system.h"

namespace linesort::task {

// `commit --input HANDLE --lines HANDLE --input-name I --output-name O`:
// the input open for reading, as the driver opened it, and the driver's
// own new file for a rewrite; -i and -o as the user gave them.
int commitCommand(platform::System& system, std::span<const std::string> arguments);

}  // namespace linesort::task
