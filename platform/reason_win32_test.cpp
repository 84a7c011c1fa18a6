// The reason texts of the Windows system layer.
#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"
#include "platform/win32.h"

namespace linesort::platform {
namespace {

// Wine's texts are not Windows' words, so only their form is checked.
TEST(Win32ReasonTest, SystemTextHasNoLineEnd) {
  const OpenResult missing = hostSystem().openForReading("no such file here.txt");
  ASSERT_EQ(missing.error.kind, SystemError::Kind::Other);
  EXPECT_EQ(missing.error.code, ERROR_FILE_NOT_FOUND);
  const std::string reason = hostSystem().reason(missing.error);
  ASSERT_FALSE(reason.empty());
  EXPECT_NE(reason.back(), '\n');
  EXPECT_NE(reason.back(), '\r');
  EXPECT_EQ(reason.find("winapi error"), std::string::npos) << reason;
}

TEST(Win32ReasonTest, CodeWithoutSystemTextIsNamedByNumber) {
  // Bit 29 marks codes defined by applications; the system has no text for
  // them.
  EXPECT_EQ(hostSystem().reason(SystemError::other(0x20001234)), "winapi error #536875572");
}

}  // namespace
}  // namespace linesort::platform
