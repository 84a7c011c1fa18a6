#include "sorting/sort_run.h"

#include <cstdint>
#include <string>

#include "sorting/line_reader.h"
#include "sorting/line_sort.h"
#include "sorting/line_store.h"
#include "sorting/line_writer.h"
#include "sorting/logger.h"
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

// Data that the device may not hold is a failure, but a file kind that
// cannot be flushed at all (a pipe, a null device) is not.
bool flushFailed(platform::SystemError error) {
  return error.failed() && error.kind != platform::SystemError::Kind::NotSupported;
}

bool changed(const platform::FileState& before, const platform::FileStateResult& now) {
  return now.error.failed() || now.state.size != before.size ||
         now.state.modified != before.modified;
}

class Run {
 public:
  Run(const Settings& settings, platform::System& system)
      : settings_(settings), system_(system), lines_(system) {}

  int run() {
    if (settings_.inputPath.empty() || settings_.outputPath.empty()) {
      printError(system_, "Invalid Input/Output, Check Arguments !");
      return kFailure;
    }
    const platform::OpenResult input = system_.openForReading(settings_.inputPath);
    if (input.error.failed()) {
      fail("open", settings_.inputPath, system_.reason(input.error));
      return kFailure;
    }
    input_ = input.file;
    const int status = readSortAndWrite();
    // Everything has been read already, so the input's close cannot lose
    // data.
    (void)system_.close(input_);
    return status;
  }

 private:
  int readSortAndWrite() {
    // Decided before reading: a pipe that is both input and output would
    // be drained by the reading and then wait for a reader forever.
    const bool inPlace = system_.sameFile(input_, settings_.outputPath);
    if (inPlace && !sameFileCanBeRewritten())
      return kFailure;
    if (!readAllLines(settings_, system_, input_, lines_))
      return kFailure;
    if (inPlace && !unchangedSinceOpen())
      return kFailure;
    sortLines(lines_);
    return inPlace ? replaceInput() : writeOutput();
  }

  // The same file as input and output must be a regular one, whose state
  // at the open is kept to see whether anyone changes it meanwhile.
  bool sameFileCanBeRewritten() {
    const platform::FileStateResult state = system_.fileState(input_);
    if (state.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(state.error));
      return false;
    }
    opened_ = state.state;
    switch (opened_.kind) {
      case platform::FileKind::Regular:
      // Reading a directory fails, and says so.
      case platform::FileKind::Directory:
        return true;
      case platform::FileKind::Pipe:
        fail("open", settings_.outputPath, "input and output are the same pipe");
        return false;
      case platform::FileKind::Device:
        fail("open", settings_.outputPath, "input and output are the same device");
        return false;
      case platform::FileKind::Other:
        break;
    }
    fail("open", settings_.outputPath, "input and output are the same file");
    return false;
  }

  // Lines that another process writes into the file while it is read could
  // be half read, and would be lost by the rewrite in any case.
  bool unchangedSinceOpen() {
    if (!changed(opened_, system_.fileState(input_)) &&
        system_.sameFile(input_, settings_.outputPath))
      return true;
    fail("read", settings_.inputPath, "changed while being read");
    return false;
  }

  int writeOutput() {
    const platform::OpenResult output = system_.createForWriting(settings_.outputPath);
    if (output.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(output.error));
      return kFailure;
    }
    const int status =
        writeLines(system_, output.file, lines_, settings_.outputPath) ? kSuccess : kFailure;
    return finishOutput(output.file, status);
  }

  // Flushes and closes the output, reporting what may not have reached the
  // device.
  int finishOutput(platform::FileHandle output, int status) {
    const platform::SystemError flushed = system_.flush(output);
    if (flushFailed(flushed)) {
      fail("sync", settings_.outputPath, system_.reason(flushed));
      status = kFailure;
    }
    const platform::SystemError closed = system_.close(output);
    if (closed.failed()) {
      fail("close", settings_.outputPath, system_.reason(closed));
      status = kFailure;
    }
    return status;
  }

  // The file is the only copy of its lines, so the sorted lines go into a
  // new file that takes the old one's name in one step, once it is on the
  // device: whenever the run ends, the name holds all of the old bytes or
  // all of the new ones. Room for the new file is secured first.
  int replaceInput() {
    const platform::OpenResult replacement =
        system_.createReplacement(input_, settings_.outputPath, outputLength(lines_));
    if (replacement.error.kind == platform::SystemError::Kind::NotReplaceable)
      return rewriteInPlace();
    if (replacement.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(replacement.error));
      return kFailure;
    }
    const platform::FileHandle file = replacement.file;

    LineWriter writer(system_, file, settings_.outputPath, LineWriter::OnFailure::Stop);
    addLines(writer, lines_);
    if (!writer.finish()) {
      system_.discardReplacement(file);
      logMessage(system_, "[ERR] write " + settings_.outputPath + ": " +
                              system_.reason(writer.failure()) + "\r\n");
      return kFailure;
    }
    const platform::SystemError flushed = system_.flush(file);
    if (flushFailed(flushed)) {
      system_.discardReplacement(file);
      fail("sync", settings_.outputPath, system_.reason(flushed));
      return kFailure;
    }
    // The last moment to notice a writer that came after the reading.
    if (changed(opened_, system_.fileState(input_))) {
      system_.discardReplacement(file);
      fail("read", settings_.inputPath, "changed while being read");
      return kFailure;
    }
    const platform::SystemError committed = system_.commitReplacement(file);
    if (committed.failed()) {
      system_.discardReplacement(file);
      fail("sync", settings_.outputPath, system_.reason(committed));
      return kFailure;
    }
    int status = kSuccess;
    const platform::SystemError named = system_.flushDirectory(file);
    if (flushFailed(named)) {
      fail("sync", settings_.outputPath, system_.reason(named));
      status = kFailure;
    }
    const platform::SystemError closed = system_.close(file);
    if (closed.failed()) {
      fail("close", settings_.outputPath, system_.reason(closed));
      status = kFailure;
    }
    return status;
  }

  // Where a new file cannot take the old one's place, the file is
  // rewritten from its first byte, and only once the device has room for
  // all of the new content: the CR LF line ends can make it grow.
  int rewriteInPlace() {
    const platform::OpenResult output =
        system_.openForRewriting(settings_.outputPath, outputLength(lines_));
    if (output.error.failed()) {
      fail("open", settings_.outputPath, system_.reason(output.error));
      return kFailure;
    }
    int status =
        writeLines(system_, output.file, lines_, settings_.outputPath) ? kSuccess : kFailure;
    // Old bytes past the new content would read as extra lines.
    const platform::SystemError cut = system_.truncateAtPosition(output.file);
    if (cut.failed()) {
      fail("write", settings_.outputPath, system_.reason(cut));
      status = kFailure;
    }
    return finishOutput(output.file, status);
  }

  void fail(std::string_view operation, std::string_view path, std::string_view reason) {
    printError(system_, describe(operation, path, reason));
  }

  const Settings& settings_;
  platform::System& system_;
  LineStore lines_;
  platform::FileHandle input_;
  platform::FileState opened_;
};

}  // namespace

int runSort(const Settings& settings, platform::System& system) {
  return Run(settings, system).run();
}

}  // namespace linesort
