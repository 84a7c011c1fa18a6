#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/program.h"
#include "platform/system.h"

namespace {

// Started with a standard stream closed, the process would get that
// descriptor for the input or the output, and its messages would end up in
// the output file. Holding the three open on /dev/null prevents that.
void keepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd)
      ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardStreamsOpen();
  // A reader that goes away early (`linesort ... | head`) must not end the
  // process by a signal; the failed write is ignored like any other.
  ::signal(SIGPIPE, SIG_IGN);
  // A limit on a file's size (ulimit -f) is a failed write with its reason,
  // not a death without a message that leaves the output cut short.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  return linesort::cli::programMain(arguments, linesort::platform::hostSystem());
}
