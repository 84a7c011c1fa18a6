#include "sorting/messages.h"

namespace linesort {

void printError(platform::System& system, std::string_view text) {
  std::string message = "[ERR] ";
  message += text;
  message += "\r\n";
  system.writeStandardOutput(message);
}

std::string describe(std::string_view operation, std::string_view path, std::string_view reason) {
  std::string description(operation);
  description += ' ';
  description += path;
  description += ": ";
  description += reason;
  return description;
}

}  // namespace linesort
