#include "sorting/line_writer.h"

#include <string>

#include "sorting/logger.h"

namespace linesort {

bool writeLines(platform::System& system, platform::FileHandle output, const LineStore& lines,
                std::string_view outputPath) {
  bool allWritten = true;
  std::string request;
  for (const LineEntry& entry : lines.entries()) {
    request.assign(lines.bytes(entry));
    request += "\r\n";
    const platform::WriteResult result = system.writeAll(output, request);
    if (result.error.failed()) {
      allWritten = false;
      std::string message = "[ERR] write ";
      message += outputPath;
      message += ": ";
      message += system.reason(result.error);
      message += "\r\n";
      logMessage(system, message);
    }
  }
  return allWritten;
}

}  // namespace linesort
