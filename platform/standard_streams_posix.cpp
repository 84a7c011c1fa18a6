/*
 * Records which of descriptors 0 to 2 are closed, fills those with /dev/null, and later answers
 * opens of paths that name a stream with a duplicate. The hold must run before such opens, because
 * they consult the record it leaves.
 */
#include "platform/standard_streams_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace linesort::platform::posix {
namespace {

constexpr int kStreams = 3;

// Set once at start, before any stand-in takes a closed stream's number.
std::array<bool, kStreams> closedAtStart{};

// `rest` is "0", "1" or "2": a stream's number as the kernel spells it
// (no sign, no leading zero).
int streamNumber(std::string_view rest) {
  // The size test comes first, so an empty rest is never indexed.
  if (rest.size() != 1 || rest[0] < '0' || rest[0] >= '0' + kStreams)
    return -1;
  return rest[0] - '0';
}

}  // namespace

void holdStandardStreams() {
  for (int fd = 0; fd < kStreams; ++fd)
    closedAtStart[static_cast<std::size_t>(fd)] = ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
  for (int fd = 0; fd < kStreams; ++fd) {
    if (!closedAtStart[static_cast<std::size_t>(fd)])
      continue;
    // POSIX open returns the lowest free number. Going upwards, with 0 and 2 closed, the opens
    // land on 0 and then 2.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd)
      ::close(opened);
  }
}

int standardStreamNamed(const std::string& path) {
  if (path == "/dev/stdin")
    return STDIN_FILENO;
  if (path == "/dev/stdout")
    return STDOUT_FILENO;
  if (path == "/dev/stderr")
    return STDERR_FILENO;
  const std::string_view name = path;
  for (const std::string_view directory : {"/dev/fd/", "/proc/self/fd/"}) {
    if (name.starts_with(directory))
      return streamNumber(name.substr(directory.size()));
  }
  return -1;
}

StreamOpen openStandardStream(const std::string& path, int flags) {
  const int stream = standardStreamNamed(path);
  if (stream < 0)
    return {};
  const int wanted = flags & O_ACCMODE;
  const int status = ::fcntl(stream, F_GETFL);
  const int mode = status & O_ACCMODE;
  if (closedAtStart[static_cast<std::size_t>(stream)] || status < 0 ||
      (mode != wanted && mode != O_RDWR))
    return {true, -1, EBADF};
  // The duplicate shares the stream's file offset, and closing it leaves the stream open.
  const int duplicate = ::fcntl(stream, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0)
    return {true, -1, errno};
  return {true, duplicate, 0};
}

}  // namespace linesort::platform::posix
