#pragma once

#include <string>

namespace linesort {

// What the command line asked for. Filled once at start-up, read-only after.
struct Settings {
  std::string inputPath;
  std::string outputPath;
  bool trimSpaces = false;
};

}  // namespace linesort
