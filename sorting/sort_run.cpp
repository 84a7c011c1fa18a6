#include "sorting/sort_run.h"

#include <cstdint>
#include <string>

#include "sorting/line_reader.h"
#include "sorting/line_sort.h"
#include "sorting/line_store.h"
#include "sorting/line_writer.h"
#include "sorting/trim.h"

namespace linesort {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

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

// Reads every line into `lines`. On failure prints why and returns false;
// the output has not been touched then.
bool readAllLines(const Settings& settings, platform::System& system, platform::FileHandle input,
                  LineStore& lines) {
  LineReader reader(system, input);
  while (reader.nextLine()) {
    const std::string_view line = reader.currentLine();
    const char* copy = lines.copy(line);
    bool stored = copy != nullptr;
    if (stored) {
      std::string_view entry(copy, line.size());
      if (settings.trimSpaces)
        entry = trimWhiteSpace(entry);
      stored = lines.append(entry.data(), entry.size());
    }
    if (!stored) {
      printError(system, describe("read", settings.inputPath, "out of memory"));
      return false;
    }
  }
  switch (reader.stopReason()) {
    case StopReason::EndOfInput:
      return true;
    case StopReason::LineTooLong:
      printError(system, describe("read", settings.inputPath,
                                  "line " + std::to_string(reader.linesHandedOut() + 1) +
                                      " is longer than 65535 bytes"));
      return false;
    case StopReason::ReadFailure:
      printError(system, describe("read", settings.inputPath, system.reason(reader.readError())));
      return false;
    case StopReason::None:
      break;
  }
  return false;
}

// The output's size: every line with its CR LF.
std::uint64_t outputLength(const LineStore& lines) {
  std::uint64_t length = 0;
  for (const LineEntry& entry : lines.entries())
    length += entry.length() + 2;
  return length;
}

}  // namespace

int runSort(const Settings& settings, platform::System& system) {
  if (settings.inputPath.empty() || settings.outputPath.empty()) {
    printError(system, "Invalid Input/Output, Check Arguments !");
    return kFailure;
  }

  const platform::OpenResult input = system.openForReading(settings.inputPath);
  if (input.error.failed()) {
    printError(system, describe("open", settings.inputPath, system.reason(input.error)));
    return kFailure;
  }

  LineStore lines(system);
  if (!readAllLines(settings, system, input.file, lines)) {
    (void)system.close(input.file);
    return kFailure;
  }
  sortLines(lines);

  // The same file as input and output is rewritten in place, and only once
  // the device has room for all of the new content: emptying it first would
  // lose the lines that no longer fit when the CR LF line ends make it grow.
  const bool inPlace = system.sameFile(input.file, settings.outputPath);
  const platform::OpenResult output =
      inPlace ? system.openForRewriting(settings.outputPath, outputLength(lines))
              : system.createForWriting(settings.outputPath);
  if (output.error.failed()) {
    printError(system, describe("open", settings.outputPath, system.reason(output.error)));
    (void)system.close(input.file);
    return kFailure;
  }

  int status = writeLines(system, output.file, lines, settings.outputPath) ? kSuccess : kFailure;
  if (inPlace) {
    // Old bytes past the new content would read as extra lines.
    const platform::SystemError cut = system.truncateAtPosition(output.file);
    if (cut.failed()) {
      printError(system, describe("write", settings.outputPath, system.reason(cut)));
      status = kFailure;
    }
  }

  // Data that the device may not hold is a failure, but a file kind that
  // cannot be flushed at all (a pipe, a null device) is not.
  const platform::SystemError flushed = system.flush(output.file);
  if (flushed.failed() && flushed.kind != platform::SystemError::Kind::NotSupported) {
    printError(system, describe("sync", settings.outputPath, system.reason(flushed)));
    status = kFailure;
  }
  const platform::SystemError closed = system.close(output.file);
  if (closed.failed()) {
    printError(system, describe("close", settings.outputPath, system.reason(closed)));
    status = kFailure;
  }
  // Everything has been read already, so the input's close cannot lose data.
  (void)system.close(input.file);
  return status;
}

}  // namespace linesort
