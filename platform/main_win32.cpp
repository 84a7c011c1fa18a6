#include <string>
#include <vector>

#include "cli/program.h"
#include "platform/system.h"
#include "platform/win32.h"

// The wide entry: the narrow one would see the arguments through the ANSI
// code page, which loses every character outside it.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    arguments.push_back(linesort::platform::win32::bytes(argv[i]));
  return linesort::cli::programMain(arguments, linesort::platform::hostSystem());
}
