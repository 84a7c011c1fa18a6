/*
 * Feeds short literal texts and numbers to the parsers and to groupRoom(), so no real /proc or
 * control group is read and the tests run on any platform. A missing field or limit must come back
 * as kUnknown, not as zero.
 */
#include "platform/memory_figures.h"

#include <gtest/gtest.h>

#include "platform/system.h"

namespace linesort::platform {
namespace {

constexpr std::uint64_t kUnknown = MemoryFigures::kUnknown;

TEST(MemoryFiguresTest, ReadsFieldsOfProcFiles) {
  const std::string meminfo =
      "MemTotal:       24000000 kB\nMemFree:        100 kB\nMemAvailable:   2048 kB\n";
  EXPECT_EQ(kilobyteField(meminfo, "MemAvailable"), 2048u * 1024);
  EXPECT_EQ(kilobyteField(meminfo, "MemFree"), 100u * 1024);
  // "Mem" begins all three names, so only a whole name may match.
  EXPECT_EQ(kilobyteField(meminfo, "Mem"), kUnknown);
  EXPECT_EQ(kilobyteField("VmSize:\t  12 kB", "VmSize"), 12u * 1024);
  EXPECT_EQ(kilobyteField("", "VmSize"), kUnknown);

  const std::string stat = "anon 10\nfile 200\ninactive_file 150\nactive_file 50\n";
  EXPECT_EQ(plainField(stat, "inactive_file"), 150u);
  // "file" also ends two other names in the text.
  EXPECT_EQ(plainField(stat, "file"), 200u);
  EXPECT_EQ(plainField(stat, "total_inactive_file"), kUnknown);
}

TEST(MemoryFiguresTest, LimitsWithoutALimitAreUnknown) {
  EXPECT_EQ(limitValue("max\n"), kUnknown);
  // This is 2^63 - 4096: a number that parses, yet is too large to be a real limit.
  EXPECT_EQ(limitValue("9223372036854771712\n"), kUnknown);
  EXPECT_EQ(limitValue("536870912\n"), 536870912u);
  EXPECT_EQ(limitValue(""), kUnknown);
}

TEST(MemoryFiguresTest, FindsTheMemoryGroupOfEitherVersion) {
  struct Case {
    const char* text;
    MemoryGroup::Version version;
    const char* path;
  };
  // A V1 memory line wins over a "0::" line, controllers match as whole list items, and a path
  // keeps its own colons.
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n", MemoryGroup::Version::V2,
       "/user.slice/user-1000.slice/session-2.scope"},
      {"12:pids:/x\n4:memory:/docker/abc\n0::/ignored\n", MemoryGroup::Version::V1, "/docker/abc"},
      {"5:cpu,memory,blkio:/a:b\n", MemoryGroup::Version::V1, "/a:b"},
      {"3:cpuacct:/x\n", MemoryGroup::Version::None, ""},
      {"", MemoryGroup::Version::None, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    const MemoryGroup group = memoryGroupOf(test.text);
    EXPECT_EQ(group.version, test.version);
    EXPECT_EQ(group.path, test.path);
  }
}

TEST(MemoryFiguresTest, AGroupGrantsItsLimitLessWhatItReallyUses) {
  // 600 used less 100 reclaimable leaves 500 taken of 1000.
  EXPECT_EQ(groupRoom(1000, 600, 100), 500u);
  // Unknown reclaimable memory counts as none.
  EXPECT_EQ(groupRoom(1000, 600, kUnknown), 400u);
  EXPECT_EQ(groupRoom(1000, 1200, 0), 0u);
  EXPECT_EQ(groupRoom(1000, kUnknown, 0), 1000u);
  EXPECT_EQ(groupRoom(kUnknown, 600, 0), kUnknown);
}

}  // namespace
}  // namespace linesort::platform
