#include "platform/memory_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/memory_figures.h"

namespace linesort::platform::posix {
namespace {

// The whole of a small file of the system's (/proc, /sys), or nothing.
std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0 || text.size() > (std::size_t{1} << 20))
      break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The soft limit less what the process uses, where there is a limit.
std::uint64_t limitLeft(int resource, std::uint64_t used) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return MemoryFigures::kUnknown;
  const auto bytes = static_cast<std::uint64_t>(limit.rlim_cur);
  if (used == MemoryFigures::kUnknown)
    return bytes;
  return bytes > used ? bytes - used : 0;
}

// The room the process's control group and every group above it grant.
std::uint64_t memoryGroupLeft() {
  const MemoryGroup group = memoryGroupOf(readSmallFile("/proc/self/cgroup"));
  if (group.version == MemoryGroup::Version::None)
    return MemoryFigures::kUnknown;
  const bool unified = group.version == MemoryGroup::Version::V2;
  const std::string root = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
  std::uint64_t least = MemoryFigures::kUnknown;
  std::string path = group.path;
  for (;;) {
    const std::string directory = root + (path == "/" ? "" : path);
    const std::string stat = readSmallFile(directory + "/memory.stat");
    const std::uint64_t room =
        unified ? groupRoom(limitValue(readSmallFile(directory + "/memory.max")),
                            limitValue(readSmallFile(directory + "/memory.current")),
                            plainField(stat, "inactive_file"))
                : groupRoom(limitValue(readSmallFile(directory + "/memory.limit_in_bytes")),
                            limitValue(readSmallFile(directory + "/memory.usage_in_bytes")),
                            plainField(stat, "total_inactive_file"));
    least = std::min(least, room);
    if (path.empty() || path == "/")
      break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return least;
}

}  // namespace

MemoryFigures memoryFigures() {
  MemoryFigures figures;
  figures.available = kilobyteField(readSmallFile("/proc/meminfo"), "MemAvailable");
  const std::string status = readSmallFile("/proc/self/status");
  figures.addressSpaceLeft = limitLeft(RLIMIT_AS, kilobyteField(status, "VmSize"));
  figures.dataLeft = limitLeft(RLIMIT_DATA, kilobyteField(status, "VmData"));
  figures.groupLeft = memoryGroupLeft();
  return figures;
}

// A mapping aligned to the large page size, so that every large page of
// it can be one; the slack on either side is unmapped again at once.
// Where large pages are only given on request, the advice asks for them.
void* allocateLarge(std::size_t size) {
  constexpr std::size_t kLargePage = std::size_t{2} << 20;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  // A block smaller than a large page can never be one.
  if (size < kLargePage) {
    void* const small =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return small == MAP_FAILED ? nullptr : small;
  }
  const std::size_t mapped = size + kLargePage;
  void* const mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
  const std::size_t head = aligned - start;
  const std::size_t tail = mapped - head - size;
  if (head != 0)
    ::munmap(mapping, head);
  if (tail != 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
  // Only advice: the memory works the same without it.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void freeLarge(void* memory, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(memory, (size + page - 1) / page * page);
}

}  // namespace linesort::platform::posix
