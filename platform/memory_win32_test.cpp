// The memory figures of the Windows system layer.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/system.h"
#include "platform/win32.h"

namespace linesort::platform {
namespace {

TEST(Win32MemoryTest, FiguresLieWithinTheMachine) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  ASSERT_NE(GlobalMemoryStatusEx(&status), 0);
  const MemoryFigures figures = hostSystem().memoryFigures();
  EXPECT_GT(figures.available, 0u);
  EXPECT_LE(figures.available, status.ullTotalPhys);
  EXPECT_GT(figures.addressSpaceLeft, std::uint64_t{1} << 30);
  EXPECT_LE(figures.addressSpaceLeft, status.ullTotalVirtual);
  EXPECT_GT(figures.dataLeft, 0u);
  EXPECT_LE(figures.dataLeft, status.ullTotalPageFile);
  // A job's limit, where there is one, leaves no more than the machine has.
  if (figures.groupLeft != MemoryFigures::kUnknown) {
    EXPECT_LE(figures.groupLeft, status.ullTotalPageFile);
  }
}

}  // namespace
}  // namespace linesort::platform
