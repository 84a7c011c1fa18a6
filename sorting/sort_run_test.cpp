/*
 * Runs whole sorts through runSort() on a fake system and checks the status, both output streams
 * and the files left behind. A test plants its files and any fault first, because the fault has to
 * be in place when the run reaches the call it strikes; calls are counted from 1. The expected
 * texts fix two ways of failing: an error that ends the run, or comes at flush or close, is a
 * plain message on standard output, while a failed line write is logged with a time on standard
 * error and the run goes on.
 */
#include "sorting/sort_run.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fake_system.h"

namespace linesort {
namespace {

using platform::FakeSystem;
using platform::SystemError;
using namespace std::string_literals;

Settings paths(std::string input, std::string output, bool trim = false) {
  return {std::move(input), std::move(output), trim};
}

TEST(SortRunTest, SortsByUnsignedBytesAndEndsEveryLineWithCrLf) {
  FakeSystem fake;
  // The s suffix keeps the NUL; as a plain literal the text would end there. The last LF ends an
  // empty line and starts no other, so 13 lines go in and 13 come out. A space sorts before p,
  // which puts "apple pie" ahead of "applepie", and C3 comes last because bytes compare as
  // unsigned.
  fake.addFile("in", "b\r\n\napple pie\napplepie\napple\n10\n9\nB\n\xC3\xA9\na\nb\n\0z\n\n"s);
  EXPECT_EQ(runSort(paths("in", "out"), fake), 0);
  EXPECT_EQ(fake.contents("out"),
            "\r\n\r\n\0z\r\n10\r\n9\r\nB\r\na\r\napple\r\napple pie\r\napplepie\r\n"
            "b\r\nb\r\n\xC3\xA9\r\n"s);
  EXPECT_EQ(fake.standardOutput(), "");
  EXPECT_EQ(fake.standardError(), "");
  EXPECT_EQ(fake.openFiles(), 0u);
}

TEST(SortRunTest, EmptyInputGivesEmptyOutputAndOldBytesGo) {
  FakeSystem fake;
  fake.addFile("in", "");
  fake.addFile("out", "old content that is longer\r\n");
  EXPECT_EQ(runSort(paths("in", "out"), fake), 0);
  EXPECT_EQ(fake.contents("out"), "");
}

TEST(SortRunTest, InputAndOutputMayBeTheSameFile) {
  FakeSystem fake;
  // The result is longer than the input, 9 bytes against 6, so writing over bytes not yet read
  // would lose lines.
  fake.addFile("same", "b\na\r\nc");
  EXPECT_EQ(runSort(paths("same", "same"), fake), 0);
  EXPECT_EQ(fake.contents("same"), "a\r\nb\r\nc\r\n");
}

TEST(SortRunTest, FailuresBeforeWritingLeaveTheOutputAlone) {
  struct FailureCase {
    const char* name;
    Settings settings;
    std::string message;
  };
  // One byte over the limit; it is planted as the third line, and messages count lines from 1.
  const std::string tooLong(65536, 'x');
  const FailureCase cases[] = {
      {"no paths", paths("", ""), "[ERR] Invalid Input/Output, Check Arguments !\r\n"},
      {"no output path", paths("in", ""), "[ERR] Invalid Input/Output, Check Arguments !\r\n"},
      {"no input path", paths("", "out"), "[ERR] Invalid Input/Output, Check Arguments !\r\n"},
      {"missing input", paths("missing", "out"), "[ERR] open missing: no such file\r\n"},
      {"input is a directory", paths("dir", "out"), "[ERR] read dir: is a directory\r\n"},
      {"line too long", paths("long", "out"),
       "[ERR] read long: line 3 is longer than 65535 bytes\r\n"},
      {"output is a directory", paths("in", "dir"), "[ERR] open dir: is a directory\r\n"},
      {"output cannot be created", paths("in", "locked"), "[ERR] open locked: access denied\r\n"},
  };
  for (const FailureCase& test : cases) {
    FakeSystem fake;
    fake.addFile("in", "b\na\n");
    fake.addFile("out", "keep");
    fake.addFile("long", "a\nb\n" + tooLong + "\nc\n");
    fake.addDirectory("dir");
    fake.failOpen("locked", SystemError::other(platform::kFakeAccessDenied));
    EXPECT_EQ(runSort(test.settings, fake), 1) << test.name;
    EXPECT_EQ(fake.standardOutput(), test.message) << test.name;
    EXPECT_EQ(fake.standardError(), "") << test.name;
    EXPECT_EQ(fake.contents("out"), "keep") << test.name;
    EXPECT_FALSE(fake.exists("locked")) << test.name;
  }
}

TEST(SortRunTest, ReadFailureStopsBeforeTheOutputIsTouched) {
  FakeSystem fake;
  fake.addFile("in", "b\na\n");
  fake.addFile("out", "keep");
  fake.failCall(FakeSystem::Call::Read, 1, {SystemError::other(platform::kFakeIoError), 0});
  EXPECT_EQ(runSort(paths("in", "out"), fake), 1);
  EXPECT_EQ(fake.standardOutput(), "[ERR] read in: i/o error\r\n");
  EXPECT_EQ(fake.contents("out"), "keep");
}

TEST(SortRunTest, FailedLineWritesAreLoggedAndTheRunGoesOnWithStatusOne) {
  FakeSystem fake;
  fake.addFile("in", "c\nb\na\n");
  // The lines go out as one request, which fails after "a\r\n".
  fake.failCall(FakeSystem::Call::Write, 1, {SystemError::other(platform::kFakeNoSpace), 3});
  EXPECT_EQ(runSort(paths("in", "out"), fake), 1);
  // The failed request cut off b, which is logged and missing from the file, while c still gets
  // written.
  EXPECT_EQ(fake.contents("out"), "a\r\nc\r\n");
  EXPECT_EQ(fake.standardError(), "2024/03/09 07:05:04 [ERR] write out: no space left\r\n");
  EXPECT_EQ(fake.standardOutput(), "");
}

TEST(SortRunTest, FlushAndCloseOfTheOutputAreChecked) {
  struct FinishCase {
    const char* name;
    FakeSystem::Call call;
    SystemError error;
    // Status 0 with an empty message marks failures that are ignored: a flush that is not
    // supported, and closing the input, which has no new data to lose.
    int status;
    std::string message;
  };
  const FinishCase cases[] = {
      {"flush fails", FakeSystem::Call::Flush, SystemError::other(platform::kFakeIoError), 1,
       "[ERR] sync out: i/o error\r\n"},
      {"flush not supported",
       FakeSystem::Call::Flush,
       {SystemError::Kind::NotSupported, 22},
       0,
       ""},
      {"output close fails", FakeSystem::Call::Close, SystemError::other(platform::kFakeIoError), 1,
       "[ERR] close out: i/o error\r\n"},
      {"input close fails", FakeSystem::Call::Close, SystemError::other(platform::kFakeIoError), 0,
       ""},
  };
  for (const FinishCase& test : cases) {
    FakeSystem fake;
    fake.addFile("in", "b\na\n");
    // The output is closed first, then the input.
    const std::size_t nth = std::string(test.name) == "input close fails" ? 2 : 1;
    fake.failCall(test.call, nth, {test.error, 0});
    EXPECT_EQ(runSort(paths("in", "out"), fake), test.status) << test.name;
    EXPECT_EQ(fake.standardOutput(), test.message) << test.name;
    // The lines are written before the flush and the close, so the output is complete in each
    // case, whatever the status.
    EXPECT_EQ(fake.contents("out"), "a\r\nb\r\n") << test.name;
    EXPECT_EQ(fake.openFiles(), 0u) << test.name;
  }
}

}  // namespace
}  // namespace linesort
