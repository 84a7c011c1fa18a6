/*
 * Checks where LineReader cuts its input into lines and why it stops, reading from a FakeSystem.
 * All tests but the last go through readAll(), which puts the contents in a fake file, drains a
 * reader and returns the lines with the stop reason. The case tables run at several read sizes,
 * since the outcome must not depend on where a read happens to end. The last test drives a reader
 * by hand, because it looks at the number of reads between requests.
 */
#include "sorting/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_system.h"

namespace linesort {
namespace {

using namespace std::string_literals;

using platform::FakeSystem;

struct ReadOutcome {
  std::vector<std::string> lines;
  StopReason reason = StopReason::None;
};

// Reads `contents` through a reader whose every read yields at most
// `chunk` bytes, so lines lie across reads at every possible place.
ReadOutcome readAll(const std::string& contents, std::size_t chunk = 0,
                    FakeSystem* system = nullptr) {
  FakeSystem local;
  // A caller that arms a failure passes its own fake, since the failure has to be set before the
  // reading below starts.
  FakeSystem& fake = system != nullptr ? *system : local;
  fake.addFile("in", contents);
  fake.setReadChunk(chunk);
  const platform::OpenResult input = fake.openForReading("in");
  LineReader reader(fake, input.file);
  ReadOutcome outcome;
  while (reader.nextLine())
    outcome.lines.emplace_back(reader.currentLine());
  // Asked only once nextLine() has returned false, when the reason is settled.
  outcome.reason = reader.stopReason();
  return outcome;
}

struct LineCase {
  const char* name;
  std::string contents;
  std::vector<std::string> lines;
};

// LF ends a line, and one CR just before the LF or the end of input goes with it; other CRs stay,
// so "a\r\r\n" gives "a\r". Nothing follows a final LF, but "a\n\r" has a raw byte left and so
// gives a second, empty line.
TEST(LineReaderTest, CutsLinesByTheLineRulesWhateverTheReadSizes) {
  // The s suffix keeps the bytes after the NUL, where a plain literal would be cut off.
  const LineCase cases[] = {
      {"empty file", "", {}},
      {"one LF", "\n", {""}},
      {"two LFs", "\n\n", {"", ""}},
      {"LF ended", "a\n", {"a"}},
      {"no final LF", "a", {"a"}},
      {"CR LF", "a\r\n", {"a"}},
      // A line end alone is an empty line, wherever it stands.
      {"only CR LF", "\r\n", {""}},
      {"CR LF lines between others", "b\n\r\na\r\n\r\n", {"b", "", "a", ""}},
      {"only CR after CR LF", "\r\n\r", {"", ""}},
      {"only one CR removed", "a\r\r\n", {"a\r"}},
      {"inner CR kept", "a\rb\n", {"a\rb"}},
      {"final CR removed", "a\r", {"a"}},
      {"lone CR", "\r", {""}},
      {"CR after last LF", "a\n\r", {"a", ""}},
      {"CR-only line ends", "x\ry\rz\r", {"x\ry\rz"}},
      {"byte-order mark and NUL kept", "\xEF\xBB\xBFz\n\0b\n"s, {"\xEF\xBB\xBFz", "\0b"s}},
      {"mixed ends", "b\r\na\n\nc", {"b", "a", "", "c"}},
  };
  for (const LineCase& test : cases) {
    // Reads of one byte part every CR from its LF.
    for (const std::size_t chunk : {0, 1, 2, 3, 7}) {
      const ReadOutcome outcome = readAll(test.contents, chunk);
      EXPECT_EQ(outcome.lines, test.lines) << test.name << ", reads of " << chunk;
      EXPECT_EQ(outcome.reason, StopReason::EndOfInput) << test.name << ", reads of " << chunk;
    }
  }
}

// The limit counts a CR but not the LF: 65534 bytes and CR pass and give 65534, while 65535 and CR
// are too long although the CR would be removed. Lines before the long one are still handed out,
// none after it.
TEST(LineReaderTest, LineLimitIs65535RawBytesWithOrWithoutLineFeed) {
  const std::string longest(65535, 'x');
  const std::string tooLong(65536, 'x');
  struct LimitCase {
    const char* name;
    std::string contents;
    std::vector<std::size_t> lengths;
    StopReason reason;
  };
  const LimitCase cases[] = {
      {"65535 then LF", longest + "\nz", {65535, 1}, StopReason::EndOfInput},
      {"65534 and CR then LF", longest.substr(1) + "\r\n", {65534}, StopReason::EndOfInput},
      {"65536 then LF", "a\n" + tooLong + "\nz\n", {1}, StopReason::LineTooLong},
      {"final 65535", "a\n" + longest, {1, 65535}, StopReason::EndOfInput},
      {"final 65536", "a\n" + tooLong, {1}, StopReason::LineTooLong},
      {"final 65535 and CR", longest + "\r", {}, StopReason::LineTooLong},
  };
  for (const LimitCase& test : cases) {
    // 4093 divides neither 65535 nor 65536, so the limit falls inside a read.
    for (const std::size_t chunk : {0, 4093}) {
      const ReadOutcome outcome = readAll(test.contents, chunk);
      std::vector<std::size_t> lengths;
      for (const std::string& line : outcome.lines)
        lengths.push_back(line.size());
      EXPECT_EQ(lengths, test.lengths) << test.name << ", reads of " << chunk;
      EXPECT_EQ(outcome.reason, test.reason) << test.name << ", reads of " << chunk;
    }
  }
}

TEST(LineReaderTest, LinesAcrossManyBufferRefillsStayWhole) {
  std::string contents;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    // The number makes each line unique, so a lost or repeated one shows: i = 100 gives "www100".
    expected.push_back(
        std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)) +
        std::to_string(i));
    contents += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  EXPECT_EQ(readAll(contents, 5000).lines, expected);
  EXPECT_EQ(readAll(contents).lines, expected);
}

// Bytes read before the failure still come out as a last line, cut as at the end of input: failing
// read 3 leaves "cd\r", handed out as "cd". The reason stays ReadFailure, which tells the caller
// that "ef" may be incomplete.
TEST(LineReaderTest, ReadFailureHandsOutWhatWasReadThenStops) {
  struct FailureCase {
    const char* name;
    // Counted from 1.
    std::size_t failingRead;
    std::vector<std::string> lines;
  };
  // Reads of three bytes: "ab\n" "cd\r" "\nef" "g".
  const FailureCase cases[] = {
      {"first read", 1, {}},
      {"after a complete line", 2, {"ab"}},
      {"in the middle of a line, CR removed", 3, {"ab", "cd"}},
      {"partial final line", 4, {"ab", "cd", "ef"}},
  };
  for (const FailureCase& test : cases) {
    FakeSystem fake;
    fake.failCall(FakeSystem::Call::Read, test.failingRead,
                  {platform::SystemError::other(platform::kFakeIoError), 0});
    const ReadOutcome outcome = readAll("ab\ncd\r\nefg\n", 3, &fake);
    EXPECT_EQ(outcome.lines, test.lines) << test.name;
    EXPECT_EQ(outcome.reason, StopReason::ReadFailure) << test.name;
  }
}

TEST(LineReaderTest, ReadsNothingBeforeTheFirstRequestAndNothingAfterAStop) {
  FakeSystem fake;
  fake.addFile("in", "a\n" + std::string(70000, 'x') + "\nb\n");
  const platform::OpenResult input = fake.openForReading("in");
  LineReader reader(fake, input.file);
  // Neither opening the file nor making the reader may read.
  EXPECT_EQ(fake.calls(FakeSystem::Call::Read), 0u);
  ASSERT_TRUE(reader.nextLine());
  EXPECT_EQ(reader.currentLine(), "a");
  EXPECT_FALSE(reader.nextLine());
  EXPECT_EQ(reader.stopReason(), StopReason::LineTooLong);
  // The line that was too long is not counted.
  EXPECT_EQ(reader.linesHandedOut(), 1u);
  // Taken after the stop, so the repeated request must fail without another read.
  const std::size_t reads = fake.calls(FakeSystem::Call::Read);
  EXPECT_FALSE(reader.nextLine());
  EXPECT_EQ(fake.calls(FakeSystem::Call::Read), reads);
}

}  // namespace
}  // namespace linesort
