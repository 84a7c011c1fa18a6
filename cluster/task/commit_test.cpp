/*
 * Runs the commit step through taskMain on a fake system and checks its status, what it says and
 * the files it leaves. The driver's side is written in full before the run, so a script that ends
 * early stands for a driver that went away. The cases cover runs that end without a commit: broken
 * conversations, a separate output, a file locked elsewhere and refused arguments.
 */
#include "cluster/task/commit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/task/commands.h"
#include "platform/fake_system.h"

namespace linesort::task {
namespace {

using platform::FakeSystem;

// The driver's side of the conversation is a file opened first, so that
// it is the task's standard input; the input is "data.txt".
struct CommitUnderTest {
  FakeSystem fake;

  explicit CommitUnderTest(const std::string& driverSays) {
    fake.addFile("control", driverSays);
    EXPECT_EQ(fake.openForReading("control").file.value, 0);
    fake.addFile("data.txt", "b\na\n");
    fake.addFile("lines", "");
  }

  int run(const std::vector<std::string>& arguments) { return taskMain(arguments, fake); }

  // Opens both files after the constructor has given handle 0 to the script. Naming data.txt as
  // the output asks for a commit in place.
  std::vector<std::string> withFiles(const std::string& output) {
    const auto input = fake.openForReading("data.txt").file.value;
    const auto lines = fake.openForReading("lines").file.value;
    return {"linesort-task",       "commit",       "--input",  std::to_string(input), "--lines",
            std::to_string(lines), "--input-name", "data.txt", "--output-name",       output};
  }
};

TEST(CommitTest, WithoutTheDriversCommitNothingIsLeftAndTheFileStays) {
  struct Case {
    const char* name;
    std::string driverSays;
    std::string said;
  };
  // The 6 is the sorted size: "a" and "b" with a CR LF each, 3 + 3 bytes. "six" fails only after
  // "in place" was said, since the number is parsed once the way is chosen.
  const std::vector<Case> cases = {
      {"the driver gone at once", "", "in place\n"},
      {"gone once the new file was made", "create 6\n", "in place\nshared \n"},
      {"another word than commit", "create 6\nabandon\n", "in place\nshared \n"},
      {"a length that is not a number", "create six\n", "in place\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    CommitUnderTest test(each.driverSays);
    EXPECT_EQ(test.run(test.withFiles("data.txt")), kFailed);
    EXPECT_EQ(test.fake.standardOutput(), each.said);
    EXPECT_EQ(test.fake.contents("data.txt"), "b\na\n");
    // A new file left behind would show up as a fourth path.
    EXPECT_EQ(test.fake.paths(), (std::vector<std::string>{"control", "data.txt", "lines"}));
  }
}

TEST(CommitTest, SaysWhenThereIsNothingToCommitOrWhyNot) {
  struct Case {
    const char* name;
    std::string output;
    bool lockedElsewhere;
    int status;
    std::string said;
  };
  // Both runs end before the script is read, so its "commit" has no effect.
  const std::vector<Case> cases = {
      {"a separate output", "sorted.txt", false, kDone, "separate\n"},
      {"another run holds the file", "data.txt", true, kFailed,
       "[ERR] lock data.txt: another linesort run is using the file\r\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    CommitUnderTest test("create 6\ncommit\n");
    if (each.lockedElsewhere)
      test.fake.lockElsewhere("data.txt");
    EXPECT_EQ(test.run(test.withFiles(each.output)), each.status);
    EXPECT_EQ(test.fake.standardOutput(), each.said);
    EXPECT_EQ(test.fake.contents("data.txt"), "b\na\n");
  }
}

TEST(CommitTest, RefusesArgumentsItCannotUse) {
  // In order: no --output-name, a handle that is not a number, a negative handle, an option
  // without its value, an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--input", "1", "--lines", "2", "--input-name", "data.txt"},
      {"--input", "x", "--lines", "2", "--input-name", "a", "--output-name", "a"},
      {"--input", "1", "--lines", "-2", "--input-name", "a", "--output-name", "a"},
      {"--input", "1", "--lines", "2", "--input-name", "a", "--output-name"},
      {"--verbose", "1"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    CommitUnderTest test("create 6\ncommit\n");
    std::vector<std::string> command = {"linesort-task", "commit"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(test.run(command), kMisused);
    // The error comes first on standard output, so the conversation had not begun.
    EXPECT_TRUE(test.fake.standardOutput().starts_with("[ERR] commit: "))
        << test.fake.standardOutput();
  }
}

}  // namespace
}  // namespace linesort::task
