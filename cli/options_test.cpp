/*
 * Runs the command-line parser against a FakeSystem that records what is printed, and compares
 * settings, exit status and text with tables of argument lists. One table holds lists that let the
 * run go on and must print nothing; the other holds lists that stop it, for help or for an error.
 * Each row gets a fresh FakeSystem, so output from one row cannot satisfy another. The expected
 * usage text is spelled out here instead of being taken from printUsage, so a change of its
 * wording fails the tests.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fake_system.h"

namespace linesort::cli {
namespace {

using platform::FakeSystem;

// The usage text after its header line.
constexpr char kOptionLines[] =
    "  -i string\n"
    "    \tInput File\n"
    "  -o string\n"
    "    \tOutput File\n"
    "  -t\tTrim all leading and trailing spaces\n";

// Takes the name as it is, even an empty one, which gives "Usage of :" as the header.
std::string usage(std::string_view programName) {
  return "Usage of " + std::string(programName) + ":\n" + kOptionLines;
}

// Brackets show where each argument starts and ends, empty ones included: {"-o", ""} gives [-o][],
// and an empty list gives an empty label.
std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments)
    text += "[" + argument + "]";
  return text;
}

TEST(ParseCommandLineTest, SetsTheSettings) {
  struct Case {
    std::vector<std::string> arguments;
    // The rows fill this in the order inputPath, outputPath, trimSpaces.
    Settings expected;
  };
  // A repeated option keeps its last value: -i a.txt -i b.txt leaves b.txt. The rows that switch
  // trimming off begin with a bare -t, because trimSpaces is false to start with and -t=0 alone
  // would prove nothing.
  const Case cases[] = {
      {{}, {"", "", false}},
      {{"-i", "in.txt", "-o", "out.txt", "-t"}, {"in.txt", "out.txt", true}},
      {{"--i=in.txt", "--o", "out.txt", "--t"}, {"in.txt", "out.txt", true}},
      {{"-i", "a.txt", "-i", "b.txt"}, {"b.txt", "", false}},
      {{"-t", "-t=0"}, {"", "", false}},
      {{"-t=1"}, {"", "", true}},
      {{"-t=T"}, {"", "", true}},
      {{"--t=True"}, {"", "", true}},
      {{"-t=t"}, {"", "", true}},
      {{"-t=true"}, {"", "", true}},
      {{"-t=TRUE"}, {"", "", true}},
      {{"-t", "-t=F"}, {"", "", false}},
      {{"-t", "-t=FALSE"}, {"", "", false}},
      {{"-t", "-t=f"}, {"", "", false}},
      {{"-t", "-t=false"}, {"", "", false}},
      {{"-t", "-t=False"}, {"", "", false}},
      // A switch never takes the next argument; "false" ends the options.
      {{"-t", "false", "-o", "out.txt"}, {"", "", true}},
      // A text option takes whatever follows, dashes and all.
      {{"-i", "-t"}, {"-t", "", false}},
      {{"-i", "--"}, {"--", "", false}},
      {{"-i", "-h"}, {"-h", "", false}},
      {{"-o", ""}, {"", "", false}},
      {{"-i="}, {"", "", false}},
      {{"-o=a=b"}, {"", "a=b", false}},
      {{"-i", " spaced \"quoted\" "}, {" spaced \"quoted\" ", "", false}},
      // The first argument that is not an option ends them unread.
      {{"-i", "a.txt", "extra.txt", "-o", "b.txt"}, {"a.txt", "", false}},
      {{"--", "-o", "b.txt"}, {"", "", false}},
      {{"-", "-o", "b.txt"}, {"", "", false}},
      {{"", "-o", "b.txt"}, {"", "", false}},
      {{"-t", "--", "-x"}, {"", "", true}},
  };
  for (const Case& c : cases) {
    FakeSystem fake;
    const ParseOutcome outcome = parseCommandLine("linesort", c.arguments, fake);
    const std::string label = describe(c.arguments);
    // EXPECT rather than ASSERT, so one bad row reports all its differences and the later rows
    // still run.
    EXPECT_TRUE(outcome.run) << label;
    EXPECT_EQ(outcome.settings.inputPath, c.expected.inputPath) << label;
    EXPECT_EQ(outcome.settings.outputPath, c.expected.outputPath) << label;
    EXPECT_EQ(outcome.settings.trimSpaces, c.expected.trimSpaces) << label;
    EXPECT_EQ(fake.standardError(), "") << label;
    EXPECT_EQ(fake.standardOutput(), "") << label;
  }
}

TEST(ParseCommandLineTest, HelpAndFailuresStopWithTheirMessage) {
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string messageLine;  // before the usage text; empty for help
  };
  // The first argument that decides the outcome ends the parsing: -h before -x is help with status
  // 0, while -x before -h is a failure with status 2. An undefined name is reported with one dash
  // and without its value, so --x=5 is reported as -x, whereas a syntax error repeats the whole
  // argument.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-h=1"}, 0, ""},
      {{"-help=x"}, 0, ""},
      {{"-i", "a.txt", "-h"}, 0, ""},
      {{"-h", "-x"}, 0, ""},
      {{"-H"}, 2, "flag provided but not defined: -H\n"},
      {{"-Help"}, 2, "flag provided but not defined: -Help\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--x"}, 2, "flag provided but not defined: -x\n"},
      {{"--x=5"}, 2, "flag provided but not defined: -x\n"},
      {{"-I", "in.txt"}, 2, "flag provided but not defined: -I\n"},
      {{"-i", "a.txt", "-x", "-h"}, 2, "flag provided but not defined: -x\n"},
      {{"---i"}, 2, "bad flag syntax: ---i\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"--="}, 2, "bad flag syntax: --=\n"},
      {{"--=x=y"}, 2, "bad flag syntax: --=x=y\n"},
      {{"-o"}, 2, "flag needs an argument: -o\n"},
      {{"-i", "a.txt", "--i"}, 2, "flag needs an argument: -i\n"},
      {{"-t=on"}, 2, "invalid boolean value \"on\" for -t: parse error\n"},
      {{"--t="}, 2, "invalid boolean value \"\" for -t: parse error\n"},
      {{"-t=tRUE"}, 2, "invalid boolean value \"tRUE\" for -t: parse error\n"},
      {{"-t=yes", "-x"}, 2, "invalid boolean value \"yes\" for -t: parse error\n"},
      {{"-t=a\"b\n\xff"}, 2, "invalid boolean value \"a\\\"b\\n\\xff\" for -t: parse error\n"},
  };
  for (const Case& c : cases) {
    FakeSystem fake;
    const ParseOutcome outcome = parseCommandLine("linesort", c.arguments, fake);
    const std::string label = describe(c.arguments);
    EXPECT_FALSE(outcome.run) << label;
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << label;
    // Comparing the complete stream checks the order too: message first, usage after it, and
    // nothing else. For help the message is empty, which leaves the usage text alone.
    EXPECT_EQ(fake.standardError(), c.messageLine + usage("linesort")) << label;
    EXPECT_EQ(fake.standardOutput(), "") << label;
  }
}

TEST(PrintUsageTest, ShowsTheProgramNameAsInvoked) {
  FakeSystem fake;
  printUsage("linesort", fake);
  EXPECT_EQ(fake.standardError(),
            "Usage of linesort:\n"
            "  -i string\n"
            "    \tInput File\n"
            "  -o string\n"
            "    \tOutput File\n"
            "  -t\tTrim all leading and trailing spaces\n");

  // Slashes, backslashes and an empty name must all come through unchanged. The usage text is
  // reached through a failing parse here, which shows that parseCommandLine passes the name on.
  for (std::string_view name : {"/usr/local/bin/linesort", "C:\\tools\\linesort.exe", ""}) {
    FakeSystem failing;
    const std::vector<std::string> arguments = {"-x"};
    EXPECT_EQ(parseCommandLine(name, arguments, failing).exitStatus, 2);
    EXPECT_EQ(failing.standardError(), "flag provided but not defined: -x\n" + usage(name));
  }
}

}  // namespace
}  // namespace linesort::cli
