#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/fake_system.h"

namespace linesort::platform {
namespace {

TEST(SystemTest, WriteAllContinuesShortWritesAndCountsBytesBeforeAFailure) {
  FakeSystem fake;
  const OpenResult output = fake.createForWriting("out");
  fake.failCall(FakeSystem::Call::Write, 1, {std::nullopt, 2});
  fake.failCall(FakeSystem::Call::Write, 2, {std::nullopt, 1});
  WriteResult result = fake.writeAll(output.file, std::string_view("abcdef"));
  EXPECT_FALSE(result.error.failed());
  EXPECT_EQ(result.bytes, 6u);
  EXPECT_EQ(fake.calls(FakeSystem::Call::Write), 3u);

  fake.failCall(FakeSystem::Call::Write, 4, {std::nullopt, 3});
  fake.failCall(FakeSystem::Call::Write, 5, {SystemError::other(kFakeNoSpace), 1});
  result = fake.writeAll(output.file, std::string_view("ghijkl"));
  EXPECT_TRUE(result.error.failed());
  EXPECT_EQ(result.bytes, 4u);
  EXPECT_EQ(fake.contents("out"), "abcdefghij");
}

TEST(SystemTest, ReasonNamesDirectoriesAndMemoryItselfAndAsksTheSystemForTheRest) {
  FakeSystem fake;
  EXPECT_EQ(fake.reason({SystemError::Kind::IsDirectory, 21}), "is a directory");
  EXPECT_EQ(fake.reason({SystemError::Kind::OutOfMemory, 12}), "out of memory");
  EXPECT_EQ(fake.reason(SystemError::other(kFakeNotFound)), "no such file");
}

}  // namespace
}  // namespace linesort::platform
