#include <signal.h>

#include <string>
#include <vector>

#include "cli/program.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // A reader that goes away early (`linesort ... | head`) must not end the
  // process by a signal; the failed write is ignored like any other.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  return linesort::cli::programMain(arguments, linesort::platform::hostSystem());
}
