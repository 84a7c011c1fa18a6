/*
 * Passes bytes to a descriptor and reads the wall and monotonic clocks straight from the system,
 * keeping no state between calls.
 */
#include "platform/console_posix.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace linesort::platform::posix {

void writeStream(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    // write() may take only part: if 4 of 10 bytes went, the next round offers the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

LocalTime localTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (::localtime_r(&now, &parts) == nullptr)
    return {};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become 2024 and 3.
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::uint64_t steadyMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace linesort::platform::posix
