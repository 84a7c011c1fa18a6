/*
 * Splits the program name from the other arguments, parses those, and returns either the parser's
 * exit status or that of the sort run with the parsed settings.
 */
#include "cli/program.h"

#include "cli/options.h"
#include "sorting/sort_run.h"

namespace linesort::cli {

int programMain(std::span<const std::string> arguments, platform::System& system) {
  // With an empty list, element 0 and subspan(1) would both be out of range.
  const std::string_view programName = arguments.empty() ? std::string_view() : arguments[0];
  const std::span<const std::string> rest = arguments.empty() ? arguments : arguments.subspan(1);
  const ParseOutcome parsed = parseCommandLine(programName, rest, system);
  if (!parsed.run)
    return parsed.exitStatus;
  return runSort(parsed.settings, system);
}

}  // namespace linesort::cli
