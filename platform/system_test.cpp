/*
 * Checks System's shared behaviour on a fake whose writes are cut short or failed by call number,
 * then the large blocks of the real host.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/fake_system.h"

namespace linesort::platform {
namespace {

TEST(SystemTest, WriteAllContinuesShortWritesAndCountsBytesBeforeAFailure) {
  FakeSystem fake;
  const OpenResult output = fake.createForWriting("out");
  // Calls 1 and 2 take 2 and 1 of the six bytes, so call 3 is left with "def".
  fake.failCall(FakeSystem::Call::Write, 1, {std::nullopt, 2});
  fake.failCall(FakeSystem::Call::Write, 2, {std::nullopt, 1});
  WriteResult result = fake.writeAll(output.file, std::string_view("abcdef"));
  EXPECT_FALSE(result.error.failed());
  EXPECT_EQ(result.bytes, 6u);
  EXPECT_EQ(fake.calls(FakeSystem::Call::Write), 3u);

  // Call numbers run on from the first writeAll(), which used 1 to 3. Calls 4 and 5 take 3 and 1
  // bytes, so the total is 4 and "kl" is never written.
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

// The host's large blocks come from the system itself, aligned and advised
// there: every byte must still be there to write and read back.
TEST(SystemTest, LargeBlocksOfTheHostHoldEveryByte) {
  System& host = hostSystem();
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{4} << 20, (std::size_t{3} << 20) + 5}) {
    auto* block = static_cast<unsigned char*>(host.allocateLarge(size));
    ASSERT_NE(block, nullptr) << size;
    // A step just under 4096 touches every 4 KiB page, at a shifting offset within it.
    for (std::size_t i = 0; i < size; i += 4093)
      block[i] = static_cast<unsigned char>(i);
    block[size - 1] = 0xA5;
    // Stops before the last byte, which may have been overwritten with 0xA5; for size 1 this loop
    // checks nothing.
    for (std::size_t i = 0; i + 1 < size; i += 4093)
      EXPECT_EQ(block[i], static_cast<unsigned char>(i)) << size;
    EXPECT_EQ(block[size - 1], 0xA5);
    host.freeLarge(block, size);
  }
}

}  // namespace
}  // namespace linesort::platform
