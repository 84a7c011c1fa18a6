/*
 * Checks that sorted pieces of runs merge into one sorted part behind what the output already
 * holds, first through mergePieces() and then through the task's command line. PartUnderTest puts
 * the runs and the output into a FakeSystem of its own, and the tests look at the output's bytes,
 * the messages and the number of flushes. Faults and read sizes have to be set after the fixture
 * is built and before merge() runs.
 */
#include "cluster/task/merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster/task/commands.h"
#include "platform/fake_system.h"

namespace linesort::task {
namespace {

using platform::FakeSystem;
using platform::FileHandle;

std::string crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\r\n";
  return text;
}

// A part of the output made from pieces of runs: each piece is the bytes
// of its run file between `start` and `end`.
struct PieceCase {
  std::string run;
  std::size_t start;
  std::size_t end;
};

// Opens the runs and the output, which already holds `before`: the part
// goes after it.
struct PartUnderTest {
  FakeSystem fake;
  std::vector<Piece> pieces;
  FileHandle output;

  // The runs are opened first and the output last, so with two runs the fake's handles are 0, 1
  // and 2. Writing `before` moves the output's position, which is why the part lands behind it
  // without any offset being passed.
  PartUnderTest(const std::vector<PieceCase>& cases, const std::string& before) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const std::string path = "run-" + std::to_string(k);
      fake.addFile(path, cases[k].run);
      const platform::OpenResult opened = fake.openForReading(path);
      pieces.push_back({opened.file, cases[k].start, cases[k].end});
    }
    output = fake.createForWriting("out.txt").file;
    (void)fake.writeAll(output, before);
  }

  bool merge() { return mergePieces(fake, fake, pieces, output, {"scratch", "out.txt"}); }
};

TEST(MergeTest, MergesSortedPiecesIntoOnePartAfterWhatTheOutputHolds) {
  const std::string longest(65535, 'x');
  const std::string runA = crlf({"", "a", "abc", longest});
  const std::string runB = crlf({"ab", "b"});
  // Compared with their line ends, "a\x01" would come before "a", since 0x01 is less than CR
  // (0x0D). The expected parts put "a" first, so the line ends must not take part in the order.
  const std::string runC = crlf({"", "a\x01", "ab", "zz"});
  struct Case {
    const char* name;
    std::vector<PieceCase> pieces;
    std::string part;
  };
  // The second case starts runA at 2, past the empty line's CRLF, and ends it at 10, after "a" (3
  // bytes) and "abc" (5). runC gives its bytes 2 to 10, which leaves out "zz".
  const std::vector<Case> cases = {
      {"a line and its extensions in different pieces, empty lines in two",
       {{runA, 0, runA.size()}, {runB, 0, runB.size()}, {runC, 0, runC.size()}},
       crlf({"", "", "a", "a\x01", "ab", "ab", "abc", "b", longest, "zz"})},
      {"pieces from the middle of their runs",
       {{runA, 2, 2 + 3 + 5}, {runC, 2, runC.size() - 4}},
       crlf({"a", "a\x01", "ab", "abc"})},
      {"one piece is copied as it is", {{runB, 0, runB.size()}}, runB},
      {"empty pieces give nothing", {{runB, 4, 4}, {runA, 0, 0}}, ""},
      {"no pieces give nothing", {}, ""},
  };
  for (const Case& c : cases) {
    // Reads of 1 and 7 bytes cut the input at odd places, even between CR and LF, and must give
    // the same part; 0 sets no limit.
    for (const std::size_t chunk : {0, 1, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      PartUnderTest setup(c.pieces, "HEAD");
      setup.fake.setReadChunk(chunk);
      EXPECT_TRUE(setup.merge());
      EXPECT_EQ(setup.fake.contents("out.txt"), "HEAD" + c.part);
      EXPECT_EQ(setup.fake.standardOutput(), "");
      EXPECT_EQ(setup.fake.calls(FakeSystem::Call::Flush), 1u);
    }
  }
}

TEST(MergeTest, AFailureOrAPieceThatIsNotWholeLinesIsReportedAndFails) {
  const std::string good = crlf({"a", "c"});
  struct Case {
    const char* name;
    std::vector<PieceCase> pieces;
    std::optional<FakeSystem::Call> call;
    std::string message;
  };
  // Reads at an offset count as the fake's reads of scratch files.
  const std::string tooLong = std::string(65536, 'x') + "\r\n";
  const std::vector<Case> cases = {
      {"a read fails",
       {{good, 0, good.size()}},
       FakeSystem::Call::TemporaryRead,
       "[ERR] read scratch: i/o error\r\n"},
      {"a write fails",
       {{good, 0, good.size()}},
       FakeSystem::Call::Write,
       "[ERR] write out.txt: i/o error\r\n"},
      {"the flush fails",
       {{good, 0, good.size()}},
       FakeSystem::Call::Flush,
       "[ERR] sync out.txt: i/o error\r\n"},
      {"a line without its CR",
       {{good, 0, good.size()}, {"b\n", 0, 2}},
       std::nullopt,
       "[ERR] read scratch: the file is damaged\r\n"},
      {"a piece that ends inside a line",
       {{good, 0, good.size()}, {"b\r\nd\r\n", 0, 4}},
       std::nullopt,
       "[ERR] read scratch: the file is damaged\r\n"},
      {"a piece beyond the end of its file",
       {{good, 0, good.size() + 3}},
       std::nullopt,
       "[ERR] read scratch: the file is damaged\r\n"},
      {"a line longer than any linesort writes",
       {{tooLong, 0, tooLong.size()}},
       std::nullopt,
       "[ERR] read scratch: the file is damaged\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartUnderTest setup(c.pieces, "");
    // The fake counts calls from the moment it is made, so the output starts empty here: a header
    // would already use up Write number 1.
    if (c.call)
      setup.fake.failCall(*c.call, 1, {platform::SystemError::other(platform::kFakeIoError)});
    EXPECT_FALSE(setup.merge());
    EXPECT_EQ(setup.fake.standardOutput(), c.message);
  }
}

TEST(MergeTest, TheCommandTakesHandlesByNumberAndRefusesWhatItCannotRead) {
  PartUnderTest setup({{crlf({"b", "d"}), 0, 6}, {crlf({"a", "c"}), 3, 6}}, "");
  // A piece is passed as handle:start:end. These lines take 3 bytes each, so "0:0:6" is all of the
  // first run and "1:3:6" is only "c" of the second, which keeps "a" out of the result.
  const auto number = [](FileHandle file) { return std::to_string(file.value); };
  const std::vector<std::string> good = {"linesort-task",
                                         "merge",
                                         "--output",
                                         number(setup.output),
                                         "--output-name",
                                         "out.txt",
                                         "--pieces-name",
                                         "scratch",
                                         number(setup.pieces[0].file) + ":0:6",
                                         number(setup.pieces[1].file) + ":3:6"};
  EXPECT_EQ(taskMain(good, setup.fake), kDone);
  EXPECT_EQ(setup.fake.contents("out.txt"), crlf({"b", "c", "d"}));

  // In turn: no command, an unknown one, no --output, a handle that is no number, a piece of two
  // fields, a piece that ends before it starts, and a negative handle.
  const std::vector<std::vector<std::string>> misused = {
      {"linesort-task"},
      {"linesort-task", "sort"},
      {"linesort-task", "merge", "3:0:6"},
      {"linesort-task", "merge", "--output", "x", "3:0:6"},
      {"linesort-task", "merge", "--output", "3", "3:6"},
      {"linesort-task", "merge", "--output", "3", "3:6:0"},
      {"linesort-task", "merge", "--output", "3", "-3:0:6"},
  };
  for (const auto& arguments : misused) {
    SCOPED_TRACE(arguments.back());
    FakeSystem fake;
    EXPECT_EQ(taskMain(arguments, fake), kMisused);
    EXPECT_EQ(fake.standardOutput().substr(0, 6), "[ERR] ");
  }
}

}  // namespace
}  // namespace linesort::task
