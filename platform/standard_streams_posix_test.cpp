#include "platform/standard_streams_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace linesort::platform::posix {
namespace {

TEST(StandardStreamsTest, TheCallersStreamsAreNamedOnlyByTheirOwnNames) {
  const std::pair<std::string, int> cases[] = {
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/0", 0},
      {"/dev/fd/2", 2},
      {"/proc/self/fd/1", 1},
      {"/proc/self/fd/2", 2},
      // Any other descriptor is a file opened by the caller, not a stream
      // of its own; the kernel knows no number with a leading zero or sign.
      {"/dev/fd/3", -1},
      {"/dev/fd/01", -1},
      {"/dev/fd/+1", -1},
      {"/dev/fd/", -1},
      {"/dev/fd/10", -1},
      {"/proc/self/fd/3", -1},
      {"/proc/1/fd/1", -1},
      {"/dev/stdout/", -1},
      {"dev/stdout", -1},
      {"/dev/stdoutx", -1},
      {"/proc/self/fd/1/x", -1},
  };
  for (const auto& [path, stream] : cases)
    EXPECT_EQ(standardStreamNamed(path), stream) << path;
}

// Standard input on the read end of a pipe for the length of a test.
class PipeAsStandardInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(ends_), 0);
    saved_ = ::dup(STDIN_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(ends_[0], STDIN_FILENO), STDIN_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_, STDIN_FILENO);
    for (const int fd : {saved_, ends_[0], ends_[1]})
      ::close(fd);
  }
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(PipeAsStandardInput, AStreamIsDuplicatedForItsOwnAccessOnly) {
  ASSERT_EQ(::write(ends_[1], "x", 1), 1);
  for (const std::string path : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
    const StreamOpen reading = openStandardStream(path, O_RDONLY);
    ASSERT_TRUE(reading.named) << path;
    ASSERT_GE(reading.fd, 0) << path;
    EXPECT_NE(reading.fd, STDIN_FILENO);
    EXPECT_NE(::fcntl(reading.fd, F_GETFD) & FD_CLOEXEC, 0) << path;
    ::close(reading.fd);
    // Opened anew by its name for writing, the pipe would take the bytes.
    const StreamOpen writing = openStandardStream(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(writing.named) << path;
    EXPECT_EQ(writing.fd, -1) << path;
    EXPECT_EQ(writing.error, EBADF) << path;
  }
  char byte = 0;
  EXPECT_EQ(::read(ends_[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_FALSE(openStandardStream("/dev/fd/3", O_RDONLY).named);
}

}  // namespace
}  // namespace linesort::platform::posix
