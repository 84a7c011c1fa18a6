/*
 * Both output paths build their line through errorLine, so a message has the same form printed or
 * logged; describe joins the three parts of a failure into text that fits either.
 */
#include "sorting/messages.h"

#include "sorting/logger.h"

namespace linesort {
namespace {

std::string errorLine(std::string_view text) {
  std::string message = "[ERR] ";
  message += text;
  // Callers pass text without a line end.
  message += "\r\n";
  return message;
}

}  // namespace

void printError(platform::Console& console, std::string_view text) {
  console.writeStandardOutput(errorLine(text));
}

void logError(platform::Console& console, std::string_view text) {
  logMessage(console, errorLine(text));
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
