#include <signal.h>

#include <string>
#include <vector>

#include "cluster/task/commands.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // A failed write is reported with its reason, never a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  return linesort::task::taskMain(arguments, linesort::platform::hostSystem());
}
