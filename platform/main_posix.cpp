#include <signal.h>

#include <string>
#include <vector>

#include "cli/program.h"
#include "platform/standard_streams_posix.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  linesort::platform::posix::holdStandardStreams();
  // A reader that goes away early (`linesort ... | head`) must not end the
  // process by a signal; the failed write is ignored like any other.
  ::signal(SIGPIPE, SIG_IGN);
  // A limit on a file's size (ulimit -f) is a failed write with its reason,
  // not a death without a message that leaves the output cut short.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  return linesort::cli::programMain(arguments, linesort::platform::hostSystem());
}
