#include "cli/options.h"

// Placeholder until the full parser lands: -i, -o and -t in their plainest
// forms only.
namespace linesort::cli {

ParseOutcome parseCommandLine(std::string_view, std::span<const std::string> arguments,
                              platform::System&) {
  ParseOutcome outcome;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "-t") {
      outcome.settings.trimSpaces = true;
    } else if (arguments[i] == "-i" && i + 1 < arguments.size()) {
      outcome.settings.inputPath = arguments[++i];
    } else if (arguments[i] == "-o" && i + 1 < arguments.size()) {
      outcome.settings.outputPath = arguments[++i];
    } else {
      break;
    }
  }
  return outcome;
}

void printUsage(std::string_view, platform::System&) {}

}  // namespace linesort::cli
