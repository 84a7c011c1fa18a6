// Holds the line reader against a plain split of the whole input by the
// line rules, with the input handed out in fuzz-chosen pieces, a fuzz-chosen
// buffer size and, on request, a read that fails after the pieces. Any
// difference aborts, so the fuzzer keeps the input that shows it.
//
// Input layout: one byte for the buffer size (1 to 64 bytes, so the limit is
// reached often), one byte whose low bit asks for the failing read and whose
// other bits give the number of pieces (up to 15), one byte per piece (its
// size, 1 to 256), then the file's contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/line_reader.h"

namespace {

using linesort::LineReader;
using linesort::StopReason;
using linesort::platform::FakeSystem;

struct Outcome {
  std::vector<std::string> lines;
  StopReason reason = StopReason::None;
};

// Every LF ends a line, one CR before it goes too; what follows the last
// LF is a final line, less one trailing CR. A raw line longer than
// `maxBufferSize - 1` bytes stops everything with the lines before it.
Outcome split(std::string_view bytes, std::size_t maxBufferSize, StopReason end) {
  Outcome outcome;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t lineFeed = bytes.find('\n', start);
    const std::size_t rawEnd = lineFeed == std::string_view::npos ? bytes.size() : lineFeed;
    if (rawEnd - start > maxBufferSize - 1) {
      outcome.reason = StopReason::LineTooLong;
      return outcome;
    }
    std::string line(bytes.substr(start, rawEnd - start));
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    outcome.lines.push_back(std::move(line));
    if (lineFeed == std::string_view::npos)
      break;
    start = lineFeed + 1;
  }
  outcome.reason = end;
  return outcome;
}

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "line reader: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::size_t maxBufferSize = 1 + data[0] % 64;
  const bool failRead = (data[1] & 1) != 0;
  const std::size_t pieces = (data[1] >> 1) % 16;
  if (size < 2 + pieces)
    return 0;
  const std::string_view contents(reinterpret_cast<const char*>(data) + 2 + pieces,
                                  size - 2 - pieces);

  FakeSystem fake;
  fake.addFile("in", std::string(contents));
  for (std::size_t i = 0; i < pieces; ++i)
    fake.failCall(FakeSystem::Call::Read, i + 1, {std::nullopt, std::size_t{1} + data[2 + i]});
  if (failRead) {
    fake.failCall(FakeSystem::Call::Read, pieces + 1,
                  {linesort::platform::SystemError::other(linesort::platform::kFakeIoError), 0});
  }

  const linesort::platform::OpenResult input = fake.openForReading("in");
  check(!input.error.failed(), "open failed");
  Outcome actual;
  {
    LineReader reader(fake, input.file, maxBufferSize);
    while (reader.nextLine()) {
      check(actual.lines.size() <= contents.size(), "more lines than bytes");
      actual.lines.emplace_back(reader.currentLine());
    }
    actual.reason = reader.stopReason();
  }

  // A failed read ends the input where the reads before it ended. The
  // pieces may have reached the end of the file before it came.
  const bool failed = failRead && fake.calls(FakeSystem::Call::Read) > pieces;
  const Outcome expected = failed ? split(contents.substr(0, fake.position(input.file)),
                                          maxBufferSize, StopReason::ReadFailure)
                                  : split(contents, maxBufferSize, StopReason::EndOfInput);
  check(actual.reason == expected.reason, "stop reason differs from the plain split");
  check(actual.lines == expected.lines, "lines differ from the plain split");
  return 0;
}
