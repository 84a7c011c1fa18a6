// The run with little memory: lines go to scratch files in sorted runs and
// are merged back, with the same result as a run that holds them all.
#include "sorting/spilled_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/line_sort.h"
#include "sorting/sort_run.h"
#include "sorting/trim.h"

namespace linesort {
namespace {

using platform::FakeSystem;
using platform::SystemError;
using namespace std::string_literals;

const SystemError kIoError = SystemError::other(platform::kFakeIoError);
const SystemError kNoSpace = SystemError::other(platform::kFakeNoSpace);

// Room for a few short lines at a time, merges of two runs at once.
constexpr MemoryPlan kTiny{4096, 3072, 1024, 2, kLeastWriteBuffer};

// The reference answer, computed without runs or merges. Text after the last LF counts as a line,
// but an empty rest does not: "a\n" gives one line and "a\n\n" two. One CR at most is dropped,
// before any trimming.
std::string expectedOutput(const std::string& input, bool trim) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('\n', at);
    std::string line = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? input.size() : end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(trim ? std::string(trimWhiteSpace(line)) : line);
  }
  // Plain char may be signed, and FF would then compare as -1 and sort ahead of NUL; the casts put
  // it last.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::string output;
  for (const std::string& line : lines)
    output += line + "\r\n";
  return output;
}

std::string numberedLines(std::size_t count, std::size_t seed) {
  std::string text;
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    // The state steps modulo 2^64 by unsigned wraparound. The low bits of such a generator repeat
    // quickly, so the shift keeps the top 24: values from 0 to 16777215, at most 8 digits.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += std::to_string(state >> 40) + (i % 7 == 0 ? " \t" : "") + "\n";
  }
  return text;
}

// Byte order, as the lines are to come out.
std::vector<std::string> inByteOrder(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  return lines;
}

void store(LineStore& lines, const std::vector<std::string>& contents) {
  for (const std::string& line : contents) {
    const char* copy = lines.copy(line);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(lines.append(copy, line.size()));
  }
  sortLines(lines);
}

// Writes each of `runs` as a run of its own, merges them with the lines of
// `last` and gives the lines that come out.
std::vector<std::string> mergedRuns(const std::vector<std::vector<std::string>>& runs,
                                    const std::vector<std::string>& last, std::size_t fanIn) {
  FakeSystem fake;
  std::vector<char> buffer(kLeastWriteBuffer);
  const MemoryPlan plan{1 << 20, 1 << 20, 1 << 20, fanIn, kLeastWriteBuffer};
  SpilledRuns spilled(fake, fake, "in", "out", plan, buffer);
  for (const std::vector<std::string>& run : runs) {
    LineStore lines(fake);
    store(lines, run);
    EXPECT_TRUE(spilled.add(lines));
  }
  LineStore lines(fake);
  store(lines, last);
  EXPECT_TRUE(spilled.prepareFinalMerge(lines));
  const platform::OpenResult output = fake.createForWriting("out");
  {
    LineWriter writer(fake, fake, output.file, "out", LineWriter::OnFailure::Stop, buffer, "\n");
    EXPECT_TRUE(spilled.mergeInto(writer));
    EXPECT_TRUE(writer.finish());
  }
  EXPECT_FALSE(fake.close(output.file).failed());
  EXPECT_EQ(fake.standardOutput(), "");
  std::vector<std::string> merged;
  const std::string& text = fake.contents("out");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    merged.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return merged;
}

// A line that the merge put after a longer one that starts with it, or
// after one it equals but for a byte the key word does not cover, would
// still leave every run sorted: only lines in different runs show it.
TEST(SpilledRunsTest, ALineComesBeforeItsExtensionsInOtherRuns) {
  std::vector<std::vector<std::string>> manyRuns;
  for (int run = 0; run < 9; ++run) {
    std::vector<std::string> lines;
    for (int key = 0; key < 12; ++key) {
      const std::string line = "key" + std::to_string(100000000 + key * 7 + run % 3);
      lines.push_back(run % 3 == 0 ? line : line + std::string(run % 3, '-') + "longer");
    }
    lines.push_back(std::string(run % 2, 'k'));
    manyRuns.push_back(lines);
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> last;
    std::size_t fanIn;
  };
  const Case cases[] = {
      {"within the key word",
       {{"", "a", "abc"}, {"ab", "abcd", "b"}, {"", "abc", "abcde"}},
       {"a", "abcdef", ""},
       4},
      {"seven and eight bytes",
       {{"abcdefg", "abcdefgi"}, {"abcdefgh", "abcdefgh\0"s}, {"abcdefg\0"s, "abcdefg\xff"}},
       {"abcdefgh"},
       4},
      {"past the key word",
       {{"keyNNNNNNNNN", "keyNNNNNNNNO"}, {"keyNNNNNNNNN-longer", "keyNNNNNNNNO-"}},
       {"keyNNNNNNNN", "keyNNNNNNNNN-"},
       4},
      {"only the empty line in memory", {{"x", "xy"}, {"xyz"}, {"", "xy"}}, {""}, 4},
      // Merges of two at a time before the final one.
      {"through every merge", manyRuns, {"key100000007", "key100000007-longer", ""}, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> all = test.last;
    for (const auto& run : test.runs)
      all.insert(all.end(), run.begin(), run.end());
    EXPECT_EQ(mergedRuns(test.runs, test.last, test.fanIn), inByteOrder(all));
  }
}

struct InputCase {
  const char* name;
  std::string contents;
  bool trim;
};

// kTiny merges two runs at once, so three runs already force a pass. The first runs share one
// scratch file and each pass makes one more, which is why a count above 1 proves that a pass took
// place.
TEST(SpilledRunsTest, RunsOnDiskGiveWhatOneRunInMemoryGives) {
  const std::string longLine(65535, 'L');
  // The CR belongs to the line end, so 65534 bytes of this line remain to be sorted.
  const std::string almostLong = std::string(65534, 'M') + "\r";
  const InputCase cases[] = {
      {"many runs of short lines", numberedLines(3000, 1), false},
      {"trimmed", numberedLines(2000, 2), true},
      {"duplicates across runs",
       numberedLines(500, 3) + numberedLines(500, 3) + numberedLines(500, 3), false},
      {"empty lines, NUL and FF bytes",
       "\n\n\xFF\xFF\n\0\0\n"s + numberedLines(400, 4) + "\0\n\n\xFF\n"s + "\n", false},
      // Each of these fills the budget alone: runs of one line.
      {"lines near the limit",
       longLine + "\n" + almostLong + "\n" + numberedLines(50, 5) + longLine + "\n" + "a\n" +
           std::string(65000, 'A') + "\r\n",
       false},
      {"no line end at the end", numberedLines(600, 6) + "zzz", false},
  };
  for (const InputCase& test : cases) {
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (inPlace ? ", in place" : ""));
      FakeSystem fake;
      fake.addFile("in", test.contents);
      // Reads and run reads in odd pieces.
      fake.setReadChunk(1000);
      const Settings settings{"in", inPlace ? "in" : "out", test.trim};
      EXPECT_EQ(runSortWithPlan(settings, fake, kTiny), 0);
      EXPECT_TRUE(fake.contents(settings.outputPath) == expectedOutput(test.contents, test.trim));
      EXPECT_EQ(fake.standardOutput(), "");
      EXPECT_EQ(fake.standardError(), "");
      // Runs were written and merged in more than one pass.
      EXPECT_GT(fake.calls(FakeSystem::Call::Temporary), 1u);
      EXPECT_EQ(fake.openTemporaries(), 0u);
      EXPECT_EQ(fake.openFiles(), 0u);
      const std::vector<std::string> expectedPaths =
          inPlace ? std::vector<std::string>{"in"} : std::vector<std::string>{"in", "out"};
      EXPECT_EQ(fake.paths(), expectedPaths);
    }
  }
}

TEST(SpilledRunsTest, InputsThatFitStayInMemory) {
  FakeSystem fake;
  // At most 18572 bytes: 2000 lines of up to 8 digits and an LF, 286 of them with two bytes more.
  // The plan's first three sizes, 1048576, 917504 and 131072, are each far larger, so no scratch
  // file is made.
  const std::string contents = numberedLines(2000, 7);
  fake.addFile("in", contents);
  EXPECT_EQ(runSortWithPlan({"in", "out", false}, fake, {1 << 20, 7 << 17, 1 << 17, 2, 1 << 16}),
            0);
  EXPECT_EQ(fake.contents("out"), expectedOutput(contents, false));
  EXPECT_EQ(fake.calls(FakeSystem::Call::Temporary), 0u);
}

struct FailureCase {
  const char* name;
  FakeSystem::Call call;
  std::size_t nth;
  // Without an error the call ends with the given byte count, so {nullopt, 0} makes a read return
  // nothing, which RunReader takes as damage while bytes of the run are still due. A third value
  // of true makes the call throw as if memory ran out.
  FakeSystem::Fault fault;
  std::string message;
  bool onlyInPlace;  // a separate output would be begun by then
};

TEST(SpilledRunsTest, AFailedScratchFileOrAllocationEndsTheRunAndLosesNothing) {
  const std::string contents = numberedLines(3000, 8);
  // The merge's tables and the writers' buffers come from the standard
  // library, which throws when memory runs out.
  const FakeSystem::Fault outOfMemory{std::nullopt, 0, true};
  const std::string noMemory = "[ERR] read in: out of memory\r\n";
  const FailureCase cases[] = {
      {"the first file cannot be made",
       FakeSystem::Call::Temporary,
       1,
       {kNoSpace},
       "[ERR] open temporary file in tmpdir: no space left\r\n",
       false},
      {"a later pass's file cannot be made",
       FakeSystem::Call::Temporary,
       2,
       {kIoError},
       "[ERR] open temporary file in tmpdir: i/o error\r\n",
       false},
      {"the first run cannot be written",
       FakeSystem::Call::TemporaryWrite,
       1,
       {kIoError},
       "[ERR] write temporary file in tmpdir: i/o error\r\n",
       false},
      {"a later run cannot be written",
       FakeSystem::Call::TemporaryWrite,
       20,
       {kIoError},
       "[ERR] write temporary file in tmpdir: i/o error\r\n",
       false},
      {"a run cannot be read back",
       FakeSystem::Call::TemporaryRead,
       3,
       {kIoError},
       "[ERR] read temporary file in tmpdir: i/o error\r\n",
       false},
      {"a run ends early",
       FakeSystem::Call::TemporaryRead,
       3,
       {std::nullopt, 0},
       "[ERR] read temporary file in tmpdir: the file is damaged\r\n",
       false},
      {"memory runs out while a run goes to disk", FakeSystem::Call::TemporaryWrite, 1, outOfMemory,
       noMemory, false},
      {"memory runs out while runs are read back", FakeSystem::Call::TemporaryRead, 3, outOfMemory,
       noMemory, false},
      {"memory runs out while the new file is written", FakeSystem::Call::Write, 1, outOfMemory,
       noMemory, true},
  };
  for (const FailureCase& test : cases) {
    for (const bool inPlace : {false, true}) {
      if (!inPlace && test.onlyInPlace)
        continue;
      SCOPED_TRACE(std::string(test.name) + (inPlace ? ", in place" : ""));
      FakeSystem fake;
      fake.addFile("in", contents);
      fake.addFile("out", "keep");
      fake.failCall(test.call, test.nth, test.fault);
      EXPECT_EQ(runSortWithPlan({"in", inPlace ? "in" : "out", false}, fake, kTiny), 1);
      EXPECT_EQ(fake.standardOutput(), test.message);
      EXPECT_EQ(fake.standardError(), "");
      EXPECT_EQ(fake.contents("in"), contents);
      EXPECT_EQ(fake.contents("out"), "keep");
      EXPECT_EQ(fake.openTemporaries(), 0u);
      EXPECT_EQ(fake.openFiles(), 0u);
      EXPECT_EQ(fake.paths(), (std::vector<std::string>{"in", "out"}));
    }
  }
}

// A disk that fills up beside the output leaves the output no room: the
// runs go on in the system's temporary directory, those written so far
// moved there as well. Only where that fails too does the run end, with
// the input and the output as they were.
TEST(SpilledRunsTest, RunsThatFindTheDiskFullGoOnInTheSystemsTemporaryDirectory) {
  const std::string contents = numberedLines(3000, 11);
  // The last writes of scratch files are those of the merges before the
  // final one.
  std::size_t writes = 0;
  {
    FakeSystem fake;
    fake.addFile("in", contents);
    ASSERT_EQ(runSortWithPlan({"in", "out", false}, fake, kTiny), 0);
    writes = fake.calls(FakeSystem::Call::TemporaryWrite);
  }
  struct Case {
    const char* name;
    std::size_t fullWrite;
    bool fullFromThen;  // every write after it finds the disk full too
    // Where the first scratch file goes.
    std::string firstDirectory;
    // A second failure on the way, the Nth call of its kind.
    std::optional<std::pair<FakeSystem::Call, std::size_t>> alsoFailing;
    std::string message;
  };
  const Case cases[] = {
      {"the first run", 1, false, "tmpdir", std::nullopt, ""},
      {"a later run", 5, false, "tmpdir", std::nullopt, ""},
      {"a merge before the final one", writes, false, "tmpdir", std::nullopt, ""},
      {"the system's directory is full too", 5, true, "tmpdir", std::nullopt,
       "[ERR] write temporary file in systmp: no space left\r\n"},
      {"the runs were there already", 5, false, "systmp", std::nullopt,
       "[ERR] write temporary file in systmp: no space left\r\n"},
      {"no file can be made there", 5, false, "tmpdir",
       std::pair{FakeSystem::Call::Temporary, std::size_t{2}},
       "[ERR] open temporary file in systmp: i/o error\r\n"},
      {"a run cannot be read back to be moved", 5, false, "tmpdir",
       std::pair{FakeSystem::Call::TemporaryRead, std::size_t{1}},
       "[ERR] read temporary file in tmpdir: i/o error\r\n"},
  };
  for (const Case& test : cases) {
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (inPlace ? ", in place" : ""));
      FakeSystem fake;
      fake.addFile("in", contents);
      if (!inPlace)
        fake.addFile("out", "keep");
      fake.temporaryDirectory = test.firstDirectory;
      // The write takes a part of what it was given before the disk is full.
      if (test.fullFromThen)
        fake.failFrom(FakeSystem::Call::TemporaryWrite, test.fullWrite, kNoSpace);
      else
        fake.failCall(FakeSystem::Call::TemporaryWrite, test.fullWrite, {kNoSpace, 100});
      if (test.alsoFailing)
        fake.failCall(test.alsoFailing->first, test.alsoFailing->second, {kIoError});
      const Settings settings{"in", inPlace ? "in" : "out", false};
      const bool goesOn = test.message.empty();
      EXPECT_EQ(runSortWithPlan(settings, fake, kTiny), goesOn ? 0 : 1);
      EXPECT_EQ(fake.standardOutput(), test.message);
      EXPECT_EQ(fake.standardError(), "");
      if (goesOn) {
        EXPECT_TRUE(fake.contents(settings.outputPath) == expectedOutput(contents, false));
      } else {
        EXPECT_TRUE(fake.contents("in") == contents);
        if (!inPlace) {
          EXPECT_EQ(fake.contents("out"), "keep");
        }
      }
      EXPECT_EQ(fake.openTemporaries(), 0u);
      EXPECT_EQ(fake.openFiles(), 0u);
      const std::vector<std::string> paths =
          inPlace ? std::vector<std::string>{"in"} : std::vector<std::string>{"in", "out"};
      EXPECT_EQ(fake.paths(), paths);
    }
  }
}

TEST(SpilledRunsTest, AFailureInTheFinalMergeIsTheOutputsFailure) {
  // With memory for the first half of the lines, two runs, one of them in
  // memory, go straight into the output.
  const std::string contents = numberedLines(200, 9);
  // One run on disk is within the fan-in of 2, so prepareFinalMerge() goes straight to the final
  // merge without a pass.
  const MemoryPlan plan{3500, 2500, 1000, 2, kLeastWriteBuffer};
  struct Case {
    const char* name;
    bool inPlace;
    FakeSystem::Call call;
    std::string standardOutput;
    std::string standardError;
  };
  const Case cases[] = {
      {"a run cannot be read", false, FakeSystem::Call::TemporaryRead,
       "[ERR] read temporary file in tmpdir: i/o error\r\n", ""},
      {"a run cannot be read, in place", true, FakeSystem::Call::TemporaryRead,
       "[ERR] read temporary file in tmpdir: i/o error\r\n", ""},
      {"the output cannot be written", false, FakeSystem::Call::Write, "", ""},
      {"the replacement cannot be written", true, FakeSystem::Call::Write, "",
       "2024/03/09 07:05:04 [ERR] write in: i/o error\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem fake;
    fake.addFile("in", contents);
    // Unlike failCall(), this fault persists from the first such call on. The scratch read fails
    // as early as prepareFinalMerge(), where the tree takes the first line of each source.
    fake.failFrom(test.call, 1, kIoError);
    EXPECT_EQ(runSortWithPlan({"in", test.inPlace ? "in" : "out", false}, fake, plan), 1);
    // One scratch file: no pass before the final merge.
    EXPECT_EQ(fake.calls(FakeSystem::Call::Temporary), 1u);
    EXPECT_EQ(fake.standardOutput(), test.standardOutput);
    // A separate output goes on after a failed line and logs each of the 200. A replacement stops
    // at its first failure with one message, and the input stays as it was.
    if (test.call == FakeSystem::Call::Write && !test.inPlace) {
      // Every line is logged, as for any output that fails.
      EXPECT_EQ(static_cast<std::size_t>(
                    std::count(fake.standardError().begin(), fake.standardError().end(), '\n')),
                200u);
    } else {
      EXPECT_EQ(fake.standardError(), test.standardError);
    }
    EXPECT_EQ(fake.contents("in"), contents);
    EXPECT_EQ(fake.openTemporaries(), 0u);
    EXPECT_EQ(fake.openFiles(), 0u);
  }
}

// The same with the real system's scratch files, which must be gone
// afterwards, also when the file is sorted into itself.
TEST(SpilledRunsTest, RealScratchFilesLeaveNothingBehind) {
  namespace fs = std::filesystem;
  // Builds of the tests may run at the same time.
  const fs::path directory =
      fs::temp_directory_path() /
      ("linesort-runs-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(directory);
  // create_directory() returns false when the directory already exists, hence the removal before
  // it. Without a fresh directory the checks of its contents would mean nothing, so the test ends
  // here.
  ASSERT_TRUE(fs::create_directory(directory));
  const std::string contents = numberedLines(5000, 10);
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "separate output");
    const fs::path input = directory / "in.txt";
    const fs::path output = inPlace ? input : directory / "out.txt";
    // The unnamed stream closes at the end of the statement, so the text is written out before the
    // sort opens the file. Binary mode keeps each LF as it is.
    std::ofstream(input, std::ios::binary) << contents;
    const Settings settings{input.string(), output.string(), false};
    EXPECT_EQ(runSortWithPlan(settings, platform::hostSystem(), kTiny), 0);
    std::ifstream sorted(output, std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    const std::string written((std::istreambuf_iterator<char>(sorted)),
                              std::istreambuf_iterator<char>());
    sorted.close();
    EXPECT_TRUE(written == expectedOutput(contents, false));
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expectedNames =
        inPlace ? std::vector<std::string>{"in.txt"}
                : std::vector<std::string>{"in.txt", "out.txt"};
    EXPECT_EQ(names, expectedNames);
    // The in-place round must start without the first round's output. In that round itself there
    // is nothing to remove, for which remove() returns false and does not throw.
    fs::remove(directory / "out.txt");
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace linesort
