// The run under injected faults: what it prints, which status it yields and
// which bytes the output holds afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/sort_run.h"

namespace linesort {
namespace {

using platform::FakeSystem;
using platform::SystemError;

const SystemError kIoError = SystemError::other(platform::kFakeIoError);
const SystemError kNoSpace = SystemError::other(platform::kFakeNoSpace);

std::string repeated(std::size_t count, const std::string& text) {
  std::string all;
  for (std::size_t i = 0; i < count; ++i)
    all += text;
  return all;
}

struct ReadCase {
  const char* name;
  std::string contents;
  std::size_t readChunk;
  std::size_t failingRead;
  SystemError error;
  std::string message;
};

TEST(SortRunFaultTest, ReadFailureWritesNothingEvenWhenLinesWereRead) {
  const ReadCase cases[] = {
      // The first read ends inside "zz", so the reader has a partial line
      // that it would hand out as the last one.
      {"in the middle of a line", "b\na\nzz\n", 5, 2, kIoError, "[ERR] read in: i/o error\r\n"},
      {"after complete lines", "b\na\n", 4, 2, kIoError, "[ERR] read in: i/o error\r\n"},
      {"out of memory",
       "b\na\n",
       4,
       2,
       {SystemError::Kind::OutOfMemory, 12},
       "[ERR] read in: out of memory\r\n"},
  };
  for (const ReadCase& test : cases) {
    for (const char* output : {"out", "in"}) {
      SCOPED_TRACE(std::string(test.name) + ", output " + output);
      FakeSystem fake;
      fake.addFile("in", test.contents);
      fake.setReadChunk(test.readChunk);
      fake.failCall(FakeSystem::Call::Read, test.failingRead, {test.error, 0});
      EXPECT_EQ(runSort({"in", output, false}, fake), 1);
      EXPECT_EQ(fake.standardOutput(), test.message);
      EXPECT_EQ(fake.standardError(), "");
      EXPECT_EQ(fake.contents("in"), test.contents);
      EXPECT_FALSE(fake.exists("out"));
      EXPECT_EQ(fake.calls(FakeSystem::Call::Write), 0u);
    }
  }
}

struct WriteCase {
  const char* name;
  std::vector<std::pair<std::size_t, FakeSystem::Fault>> faults;
  std::size_t everyWriteFrom;  // 0: none
  std::string output;
  std::size_t failedLines;
  std::string reason;
};

TEST(SortRunFaultTest, EveryFailedLineIsLoggedAndTheFileHoldsWhatWasWritten) {
  // The input sorts to "a", "b", "c", which go out as one request of nine
  // bytes; after a failure each line is a request of its own.
  const WriteCase cases[] = {
      {"short write, then the rest", {{1, {std::nullopt, 1}}}, 0, "a\r\nb\r\nc\r\n", 0, ""},
      {"short write, then failure",
       {{1, {std::nullopt, 2}}, {2, {kNoSpace, 0}}},
       0,
       "a\rb\r\nc\r\n",
       1,
       "no space left"},
      {"failure after taking part", {{1, {kIoError, 4}}}, 0, "a\r\nbc\r\n", 1, "i/o error"},
      {"only the last line fails", {{1, {kIoError, 6}}}, 0, "a\r\nb\r\n", 1, "i/o error"},
      {"every write fails", {}, 1, "", 3, "no space left"},
  };
  for (const WriteCase& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem fake;
    fake.addFile("in", "c\nb\na\n");
    for (const auto& [nth, fault] : test.faults)
      fake.failCall(FakeSystem::Call::Write, nth, fault);
    if (test.everyWriteFrom != 0)
      fake.failFrom(FakeSystem::Call::Write, test.everyWriteFrom, kNoSpace);
    EXPECT_EQ(runSort({"in", "out", false}, fake), test.failedLines == 0 ? 0 : 1);
    EXPECT_EQ(fake.contents("out"), test.output);
    EXPECT_EQ(
        fake.standardError(),
        repeated(test.failedLines, "2024/03/09 07:05:04 [ERR] write out: " + test.reason + "\r\n"));
    EXPECT_EQ(fake.standardOutput(), "");
    EXPECT_EQ(fake.calls(FakeSystem::Call::Flush), 1u);
    EXPECT_EQ(fake.openFiles(), 0u);
  }
}

const std::string kLog = "2024/03/09 07:05:04 ";
// What a message adds once the file holds the sorted lines.
const std::string kSorted = "; the file is sorted, but perhaps not yet on the device";

// A fault on the way from the sorted lines to the file that holds them:
// what is printed and what the file holds afterwards.
struct CommitCase {
  const char* name;
  FakeSystem::Call call;
  std::size_t nth;
  SystemError error;
  std::size_t taken;  // bytes that a failing write takes first
  std::string standardOutput;
  std::string standardError;
  std::string contents;
};

TEST(SortRunFaultTest, TheSameFileIsReplacedWholeOrKeptWhole) {
  const std::string original = "b\na\nccccccccc\n";
  const std::string sorted = "a\r\nb\r\nccccccccc\r\n";
  const SystemError notSupported{SystemError::Kind::NotSupported, 22};
  const CommitCase cases[] = {
      {"no failure", FakeSystem::Call::Read, 99, kIoError, 0, "", "", sorted},
      {"no room for the new file", FakeSystem::Call::Reserve, 1, kNoSpace, 0,
       "[ERR] open same: no space left\r\n", "", original},
      {"a write fails part-way", FakeSystem::Call::Write, 1, kIoError, 4, "",
       kLog + "[ERR] write same: i/o error\r\n", original},
      {"the flush fails", FakeSystem::Call::Flush, 1, kIoError, 0, "[ERR] sync same: i/o error\r\n",
       "", original},
      {"the rename fails", FakeSystem::Call::Rename, 1, kIoError, 0,
       "[ERR] sync same: i/o error\r\n", "", original},
      // The new file has the name by then; only its entry may not be on the
      // device yet.
      {"the directory flush fails", FakeSystem::Call::DirectoryFlush, 1, kIoError, 0,
       "[ERR] sync same: i/o error" + kSorted + "\r\n", "", sorted},
      {"the directory cannot be flushed", FakeSystem::Call::DirectoryFlush, 1, notSupported, 0, "",
       "", sorted},
      {"the close fails", FakeSystem::Call::Close, 1, kIoError, 0,
       "[ERR] close same: i/o error" + kSorted + "\r\n", "", sorted},
  };
  for (const CommitCase& test : cases) {
    for (const bool throughAlias : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (throughAlias ? ", through a link" : ""));
      FakeSystem fake;
      fake.addFile("same", original);
      fake.addAlias("link", "same");
      fake.failCall(test.call, test.nth, {test.error, test.taken});
      const bool clean = test.standardOutput.empty() && test.standardError.empty();
      EXPECT_EQ(runSort({throughAlias ? "link" : "same", "same", false}, fake), clean ? 0 : 1);
      EXPECT_EQ(fake.standardOutput(), test.standardOutput);
      EXPECT_EQ(fake.standardError(), test.standardError);
      EXPECT_EQ(fake.contents("same"), test.contents);
      // Nothing is left beside the file.
      EXPECT_EQ(fake.paths(), std::vector<std::string>{"same"});
      EXPECT_EQ(fake.openFiles(), 0u);
    }
  }
}

// Where the failed commit took the old file's name away, the replacement
// holds the only copy of the sorted lines: it stays, and the message says
// where it is.
TEST(SortRunFaultTest, ACommitThatLostTheOldNameSaysWhereTheSortedLinesAre) {
  FakeSystem fake;
  fake.addFile("same", "b\na\n");
  fake.losesTheNameOnFailedCommit = true;
  fake.failCall(FakeSystem::Call::Rename, 1, {kIoError});
  EXPECT_EQ(runSort({"same", "same", false}, fake), 1);
  EXPECT_EQ(fake.standardOutput(),
            "[ERR] sync same: i/o error. The sorted lines are kept in same.replacement\r\n");
  EXPECT_EQ(fake.paths(), std::vector<std::string>{"same.replacement"});
  EXPECT_EQ(fake.contents("same.replacement"), "a\r\nb\r\n");
  EXPECT_EQ(fake.openFiles(), 0u);
}

TEST(SortRunFaultTest, AFileChangedWhileItIsSortedIsLeftAlone) {
  using Change = FakeSystem::Change;
  struct ChangeCase {
    const char* name;
    FakeSystem::Call call;
    std::size_t nth;
    Change change;
    std::string bytes;
    std::string after;  // what the name holds afterwards
  };
  // Reads of two bytes: the first of them leaves most of the file unread;
  // the write is the new file's, after all the reading.
  const ChangeCase cases[] = {
      {"grows while it is read", FakeSystem::Call::Read, 1, Change::Append, "c\n", "b\na\nc\n"},
      {"grows with the end of the file", FakeSystem::Call::Read, 3, Change::Append, "c\n",
       "b\na\nc\n"},
      {"grows while the new file is written", FakeSystem::Call::Write, 1, Change::Append, "c\n",
       "b\na\nc\n"},
      // Same size, modification time put back: only the change time tells.
      {"overwritten while it is read", FakeSystem::Call::Read, 1, Change::OverwriteKeepingTime,
       "d\nc\n", "d\nc\n"},
      // A save by rename: the file that was read is untouched, but the
      // name holds another one, which must stay.
      {"saved over while it is read", FakeSystem::Call::Read, 1, Change::Replace, "d\nc\n",
       "d\nc\n"},
      {"saved over while the new file is written", FakeSystem::Call::Write, 1, Change::Replace,
       "d\nc\n", "d\nc\n"},
      {"saved over while the new file is flushed", FakeSystem::Call::Flush, 1, Change::Replace,
       "d\nc\n", "d\nc\n"},
  };
  for (const ChangeCase& test : cases) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (linked ? ", rewritten in place" : ""));
      FakeSystem fake;
      fake.addFile("same", "b\na\n");
      if (linked)
        fake.refuseReplacement("same");
      fake.setReadChunk(2);
      // In place, the first write and flush are the copy's.
      const FakeSystem::Call call = !linked ? test.call
                                    : test.call == FakeSystem::Call::Write
                                        ? FakeSystem::Call::CopyWrite
                                        : test.call;
      fake.changeAfter(call, test.nth, "same", test.change, test.bytes);
      EXPECT_EQ(runSort({"same", "same", false}, fake), 1);
      EXPECT_EQ(fake.standardOutput(), "[ERR] read same: changed while being read\r\n");
      EXPECT_EQ(fake.standardError(), "");
      EXPECT_EQ(fake.contents("same"), test.after);
      EXPECT_EQ(fake.paths(), std::vector<std::string>{"same"});
      EXPECT_EQ(fake.openFiles(), 0u);
      // A change while the file is read is seen before anything is made.
      if (test.call == FakeSystem::Call::Read) {
        EXPECT_EQ(fake.calls(FakeSystem::Call::Reserve), 0u);
        EXPECT_EQ(fake.calls(FakeSystem::Call::Copy), 0u);
      }
    }
  }
}

TEST(SortRunFaultTest, TheSamePipeIsRefusedBeforeAnythingIsReadAndADeviceIsAnyOutput) {
  const struct {
    platform::FileKind kind;
    std::string standardOutput;
    std::size_t writes;
  } cases[] = {
      {platform::FileKind::Pipe, "[ERR] open same: input and output are the same pipe\r\n", 0},
      {platform::FileKind::Other, "[ERR] open same: input and output are the same file\r\n", 0},
      // Read to its end, then written like a separate output.
      {platform::FileKind::Device, "", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.standardOutput);
    FakeSystem fake;
    fake.addSpecial("same", test.kind, "b\na\n");
    EXPECT_EQ(runSort({"same", "same", false}, fake), test.writes == 0 ? 1 : 0);
    EXPECT_EQ(fake.standardOutput(), test.standardOutput);
    EXPECT_EQ(fake.calls(FakeSystem::Call::Read), test.writes == 0 ? 0u : 2u);
    EXPECT_EQ(fake.calls(FakeSystem::Call::Write), test.writes);
    EXPECT_EQ(fake.calls(FakeSystem::Call::Reserve), 0u);
    EXPECT_EQ(fake.openFiles(), 0u);
  }
}

TEST(SortRunFaultTest, AFileThatCannotBeReplacedIsRewrittenFromAKeptCopy) {
  const std::string original = "b\na\nccccccccc\n";
  const std::string sorted = "a\r\nb\r\nccccccccc\r\n";
  const std::string kept = "; the sorted lines are kept in same.copy";
  const std::vector<std::string> alone = {"same"};
  const std::vector<std::string> withCopy = {"same", "same.copy"};
  const CommitCase cases[] = {
      {"no failure", FakeSystem::Call::Read, 99, kIoError, 0, "", "", sorted},
      // Before the file's first byte: it stays as it was, the copy goes.
      {"no room for the copy", FakeSystem::Call::Copy, 1, kNoSpace, 0,
       "[ERR] open same: no space left; no room beside it for the copy that a rewrite needs\r\n",
       "", original},
      {"the copy fails to be written", FakeSystem::Call::CopyWrite, 1, kIoError, 4, "",
       kLog + "[ERR] write same: i/o error\r\n", original},
      {"the copy fails to be flushed", FakeSystem::Call::Flush, 1, kIoError, 0,
       "[ERR] sync same: i/o error\r\n", "", original},
      {"no room for the new content", FakeSystem::Call::Reserve, 1, kNoSpace, 0,
       "[ERR] open same: no space left\r\n", "", original},
      // From the first byte on: one message, nothing cut, the copy stays.
      {"the first write fails", FakeSystem::Call::Write, 1, kIoError, 0, "",
       kLog + "[ERR] write same: i/o error" + kept + "\r\n", original},
      {"a write fails part-way", FakeSystem::Call::Write, 1, kIoError, 6, "",
       kLog + "[ERR] write same: i/o error" + kept + "\r\n", "a\r\nb\r\n" + original.substr(6)},
      {"the copy cannot be read back", FakeSystem::Call::CopyRead, 1, kIoError, 0,
       "[ERR] read same.copy: i/o error\r\n", "", original},
      {"the cut fails", FakeSystem::Call::Truncate, 1, kIoError, 0,
       "[ERR] write same: i/o error" + kept + "\r\n", "", sorted},
      {"the file fails to be flushed", FakeSystem::Call::Flush, 2, kIoError, 0,
       "[ERR] sync same: i/o error" + kept + "\r\n", "", sorted},
      {"the file fails to be closed", FakeSystem::Call::Close, 1, kIoError, 0,
       "[ERR] close same: i/o error" + kept + "\r\n", "", sorted},
  };
  for (const CommitCase& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem fake;
    fake.addFile("same", original);
    fake.refuseReplacement("same");
    fake.failCall(test.call, test.nth, {test.error, test.taken});
    const bool clean = test.standardOutput.empty() && test.standardError.empty();
    EXPECT_EQ(runSort({"same", "same", false}, fake), clean ? 0 : 1);
    EXPECT_EQ(fake.standardOutput(), test.standardOutput);
    EXPECT_EQ(fake.standardError(), test.standardError);
    EXPECT_EQ(fake.contents("same"), test.contents);
    const std::string printed = test.standardOutput + test.standardError;
    const bool keepsCopy = printed.find("same.copy") != std::string::npos;
    EXPECT_EQ(fake.paths(), keepsCopy ? withCopy : alone);
    if (keepsCopy) {
      EXPECT_EQ(fake.contents("same.copy"), sorted);
    }
    EXPECT_EQ(fake.openFiles(), 0u);
  }
}

// A copy anywhere but beside the file might not outlive a power cut, so
// where none can be made there, nothing is touched.
TEST(SortRunFaultTest, WithoutRoomForACopyBesideTheFileTheRewriteIsRefused) {
  const std::string original = "b\na\nccccccccc\n";
  const struct {
    SystemError error;
    std::string standardOutput;
  } cases[] = {
      {kNoSpace,
       "[ERR] open same: no space left; no room beside it for the copy that a rewrite needs\r\n"},
      {SystemError::other(platform::kFakeAccessDenied),
       "[ERR] open same: access denied; no room beside it for the copy that a rewrite needs\r\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.standardOutput);
    FakeSystem fake;
    fake.addFile("same", original);
    fake.refuseReplacement("same");
    fake.failCall(FakeSystem::Call::Copy, 1, {test.error});
    EXPECT_EQ(runSort({"same", "same", false}, fake), 1);
    EXPECT_EQ(fake.standardOutput(), test.standardOutput);
    EXPECT_EQ(fake.contents("same"), original);
    EXPECT_EQ(fake.paths(), std::vector<std::string>{"same"});
    EXPECT_EQ(fake.calls(FakeSystem::Call::Write), 0u);
    EXPECT_EQ(fake.openFiles(), 0u);
  }
}

// Another run that holds the file: nothing is read, made or touched.
TEST(SortRunFaultTest, AFileThatAnotherRunHoldsIsLeftAlone) {
  for (const char* output : {"same", "out"}) {
    SCOPED_TRACE(output);
    FakeSystem fake;
    fake.addFile("same", "b\na\n");
    fake.lockElsewhere("same");
    EXPECT_EQ(runSort({"same", output, false}, fake), 1);
    EXPECT_EQ(fake.standardOutput(), "[ERR] lock same: another linesort run is using the file\r\n");
    EXPECT_EQ(fake.calls(FakeSystem::Call::Read), 0u);
    EXPECT_EQ(fake.paths(), std::vector<std::string>{"same"});
    EXPECT_EQ(fake.contents("same"), "b\na\n");
    EXPECT_EQ(fake.openFiles(), 0u);
  }
}

}  // namespace
}  // namespace linesort
