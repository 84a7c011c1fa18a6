// GetProcessMemoryInfo from kernel32, not from a library of its own.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif

#include "platform/memory_win32.h"

#include <algorithm>
#include <cstdint>

#include "platform/win32.h"

// After windows.h, which it needs.
#include <psapi.h>

namespace linesort::platform::win32 {
namespace {

// What `limit` leaves when `used` of it is taken.
std::uint64_t room(std::uint64_t limit, std::uint64_t used) {
  return limit > used ? limit - used : 0;
}

// The memory the process has committed: what a memory limit counts.
std::uint64_t committedByProcess() {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters) == 0)
    return 0;
  return counters.PrivateUsage;
}

// The room that the limits of the job the process runs in leave it: the
// limit of each process less what this one has committed, and the limit of
// the whole job less what the job has. Windows tells only the job's peak,
// which is what it has now at most; where the process is the job's only
// one, its own figure is exact. A job above the process's own is not
// asked.
std::uint64_t jobMemoryLeft() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                nullptr) == 0)
    return MemoryFigures::kUnknown;
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  std::uint64_t least = MemoryFigures::kUnknown;
  if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0)
    least = std::min<std::uint64_t>(least, room(limits.ProcessMemoryLimit, committedByProcess()));
  if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    const bool alone = QueryInformationJobObject(nullptr, JobObjectBasicAccountingInformation,
                                                 &accounting, sizeof accounting, nullptr) != 0 &&
                       accounting.ActiveProcesses == 1;
    const std::uint64_t used = alone ? committedByProcess() : limits.PeakJobMemoryUsed;
    least = std::min<std::uint64_t>(least, room(limits.JobMemoryLimit, used));
  }
  return least;
}

}  // namespace

MemoryFigures memoryFigures() {
  MemoryFigures figures;
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) != 0) {
    figures.available = status.ullAvailPhys;
    figures.addressSpaceLeft = status.ullAvailVirtual;
    // What the system can still commit: Windows grants no memory beyond
    // it, so an allocation past it fails, however much is free.
    figures.dataLeft = status.ullAvailPageFile;
  }
  figures.groupLeft = jobMemoryLeft();
  return figures;
}

}  // namespace linesort::platform::win32
