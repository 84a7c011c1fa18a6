/*
 * Joins time stamp, message and line feed in one string, so that each log entry is a single
 * console write.
 */
#include "sorting/logger.h"

#include <cstdio>
#include <string>

namespace linesort {

void logMessage(platform::Console& console, std::string_view message) {
  const platform::LocalTime now = console.localTime();
  char stamp[32];
  const int length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", now.year,
                                   now.month, now.day, now.hour, now.minute, now.second);
  std::string line;
  // snprintf returns a negative length on failure; the message then goes out unstamped.
  if (length > 0)
    line.assign(stamp, static_cast<std::size_t>(length));
  line += message;
  if (line.empty() || line.back() != '\n')
    line += '\n';
  console.writeStandardError(line);
}

}  // namespace linesort
