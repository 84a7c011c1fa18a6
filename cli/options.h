// The command line: three options, help, and the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "sorting/settings.h"

namespace linesort::cli {

struct ParseOutcome {
  // When false, the process ends at once with `exitStatus` (0 after help,
  // 2 after a malformed command line); everything has been printed.
  bool run = true;
  int exitStatus = 0;
  Settings settings;
};

// Parses the arguments that follow the program name. Help and failures
// are written to standard error here.
[[nodiscard]] ParseOutcome parseCommandLine(std::string_view programName,
                                            std::span<const std::string> arguments,
                                            platform::Console& console);

// Writes the usage text, with `programName` as invoked, to standard error.
void printUsage(std::string_view programName, platform::Console& console);

}  // namespace linesort::cli
