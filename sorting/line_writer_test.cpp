#include "sorting/line_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/logger.h"

namespace linesort {
namespace {

using platform::FakeSystem;
using platform::SystemError;
using Lines = std::vector<std::string>;

const SystemError kIoError = SystemError::other(platform::kFakeIoError);
const std::string kLogLine = "2024/03/09 07:05:04 [ERR] write out: i/o error\r\n";

// What writing looks like from outside: the file, the log, the result.
struct Outcome {
  std::string file;
  std::string log;
  bool allWritten = false;
};

using WriteFunction = std::function<bool(platform::System&, platform::FileHandle, const LineStore&,
                                         std::string_view)>;

// The behaviour that large requests must not change: each line with its
// CR LF in one request of its own, a failed line logged and skipped.
bool writeOneRequestPerLine(platform::System& system, platform::FileHandle output,
                            const LineStore& lines, std::string_view outputPath) {
  bool allWritten = true;
  for (const LineEntry& entry : lines.entries()) {
    const std::string request = std::string(lines.bytes(entry)) + "\r\n";
    const platform::WriteResult result = system.writeAll(output, request);
    if (result.error.failed()) {
      allWritten = false;
      logMessage(system, "[ERR] write " + std::string(outputPath) + ": " +
                             system.reason(result.error) + "\r\n");
    }
  }
  return allWritten;
}

// Every line of `lines` in entry order through one writer with a 1 MiB
// buffer, each failed line logged.
bool writeLines(platform::System& system, platform::FileHandle output, const LineStore& lines,
                std::string_view outputPath) {
  std::vector<char> buffer(std::size_t{1} << 20);
  LineWriter writer(system, system, output, outputPath, LineWriter::OnFailure::LogEachLine, buffer);
  addLines(writer, lines);
  return writer.finish();
}

Outcome write(const Lines& lines, const std::function<void(FakeSystem&)>& setUp,
              const WriteFunction& writer, std::size_t* writeCalls = nullptr) {
  FakeSystem fake;
  LineStore store(fake);
  for (const std::string& line : lines) {
    const char* copy = store.copy(line);
    EXPECT_NE(copy, nullptr);
    EXPECT_TRUE(store.append(copy, line.size()));
  }
  const platform::OpenResult output = fake.createForWriting("out");
  setUp(fake);
  Outcome outcome;
  outcome.allWritten = writer(fake, output.file, store, "out");
  outcome.file = fake.contents("out");
  outcome.log = fake.standardError();
  if (writeCalls != nullptr)
    *writeCalls = fake.calls(FakeSystem::Call::Write);
  return outcome;
}

std::string withLineEnds(const Lines& lines) {
  std::string bytes;
  for (const std::string& line : lines)
    bytes += line + "\r\n";
  return bytes;
}

// Several large requests' worth, longest lines and empty ones included.
Lines manyLines() {
  Lines lines;
  for (std::size_t i = 0; i < 30000; ++i) {
    const std::size_t length = i % 1000 == 999 ? LineStore::kMaxLineLength : i % 81;
    lines.emplace_back(length, static_cast<char>('a' + i % 26));
  }
  return lines;
}

// Where line `index` starts in the output.
std::size_t offsetOf(const Lines& lines, std::size_t index) {
  return withLineEnds(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(index)))
      .size();
}

struct DeviceCase {
  const char* name;
  std::function<void(FakeSystem&)> setUp;
  std::size_t failedLines;
};

TEST(LineWriterTest, LargeRequestsGiveWhatOneRequestPerLineGives) {
  const Lines lines = manyLines();
  const std::size_t total = withLineEnds(lines).size();
  const std::size_t inSecondRequest = offsetOf(lines, 25000);
  ASSERT_GT(inSecondRequest, std::size_t{1} << 20);
  const auto room = [](std::size_t bytes) {
    return [bytes](FakeSystem& fake) { fake.setDeviceRoom(bytes); };
  };
  const DeviceCase cases[] = {
      {"every write succeeds", [](FakeSystem&) {}, 0},
      {"a full device from the first byte", room(0), lines.size()},
      {"the device fills at a line boundary", room(offsetOf(lines, 100)), lines.size() - 100},
      {"the device fills in the middle of a line", room(offsetOf(lines, 100) + 3),
       lines.size() - 100},
      {"the device fills in a later request", room(inSecondRequest + 1), lines.size() - 25000},
      {"the device fills within the last line end", room(total - 1), 1},
      {"the first write fails, the rest succeed",
       [](FakeSystem& fake) {
         fake.failCall(FakeSystem::Call::Write, 1, {kIoError, 0});
       },
       1},
      {"every write fails",
       [](FakeSystem& fake) { fake.failFrom(FakeSystem::Call::Write, 1, kIoError); }, lines.size()},
      {"a short write is continued",
       [](FakeSystem& fake) {
         fake.failCall(FakeSystem::Call::Write, 1, {std::nullopt, 5});
       },
       0},
  };
  for (const DeviceCase& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome batched = write(lines, test.setUp, writeLines);
    const Outcome perLine = write(lines, test.setUp, writeOneRequestPerLine);
    EXPECT_TRUE(batched.file == perLine.file);
    EXPECT_TRUE(batched.log == perLine.log);
    EXPECT_EQ(batched.allWritten, perLine.allWritten);
    // The reference itself must have met the failures the case is about.
    EXPECT_EQ(static_cast<std::size_t>(std::count(perLine.log.begin(), perLine.log.end(), '\n')),
              test.failedLines);
  }
}

TEST(LineWriterTest, LinesGoOutInLargeRequests) {
  const Lines lines = manyLines();
  std::size_t calls = 0;
  const Outcome outcome = write(
      lines, [](FakeSystem&) {}, writeLines, &calls);
  EXPECT_TRUE(outcome.file == withLineEnds(lines));
  EXPECT_TRUE(outcome.allWritten);
  // Each request is filled to within one longest line of 1 MiB.
  const std::size_t fullRequest = (std::size_t{1} << 20) - LineStore::kMaxLineLength - 2;
  EXPECT_LE(calls, outcome.file.size() / fullRequest + 1);
}

struct Failure {
  std::size_t nth;  // write call
  std::optional<SystemError> error;
  std::size_t taken;  // bytes it takes first
};

struct FailedLine {
  std::size_t index;
  std::size_t kept;  // bytes of the line and its CR LF left in the file
};

struct CallCase {
  const char* name;
  std::vector<Failure> failures;
  std::vector<FailedLine> failed;
};

// Failures by call number, where a per-line run would meet them at other
// lines: the expectation says where one large request breaks, and that
// every line after the break is a request of its own.
TEST(LineWriterTest, AFailedRequestIsLoggedOnceForTheLineThatHoldsTheFailingByte) {
  const Lines lines = {"", "alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  const std::size_t third = offsetOf(lines, 3);
  const CallCase cases[] = {
      {"at the first byte", {{1, kIoError, 0}}, {{0, 0}}},
      {"at a line boundary", {{1, kIoError, third}}, {{3, 0}}},
      {"in the middle of a line", {{1, kIoError, third + 2}}, {{3, 2}}},
      {"between a line and its line end", {{1, kIoError, third + 5}}, {{3, 5}}},
      {"after the last byte", {{1, kIoError, 1000}}, {{6, 6}}},
      {"cut short, then failing", {{1, std::nullopt, third + 1}, {2, kIoError, 0}}, {{3, 1}}},
      {"then one request per line",
       {{1, kIoError, third + 1}, {3, kIoError, 0}, {4, kIoError, 2}},
       {{3, 1}, {5, 0}, {6, 2}}},
  };
  for (const CallCase& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = write(
        lines,
        [&test](FakeSystem& fake) {
          for (const Failure& failure : test.failures)
            fake.failCall(FakeSystem::Call::Write, failure.nth, {failure.error, failure.taken});
        },
        writeLines);
    std::string expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string bytes = lines[i] + "\r\n";
      for (const FailedLine& failed : test.failed) {
        if (failed.index == i)
          bytes.resize(failed.kept);
      }
      expected += bytes;
    }
    EXPECT_EQ(outcome.file, expected);
    std::string log;
    for (std::size_t i = 0; i < test.failed.size(); ++i)
      log += kLogLine;
    EXPECT_EQ(outcome.log, log);
    EXPECT_FALSE(outcome.allWritten);
  }
}

}  // namespace
}  // namespace linesort
