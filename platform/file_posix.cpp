#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "platform/memory_figures.h"
#include "platform/replacement_posix.h"
#include "platform/standard_streams_posix.h"
#include "platform/system.h"

namespace linesort::platform {
namespace {

// EISDIR on an open descriptor means it is a directory. The system's own
// text stays for everything else, memory included: running out of it
// inside the process is reported by the core, not here.
SystemError errorFrom(int code) {
  if (code == EISDIR)
    return {SystemError::Kind::IsDirectory, code};
  return SystemError::other(code);
}

// An open can fail with EISDIR also where no directory exists, as for
// "missing/" or "file.txt/"; only a path that names a directory is reported
// as one.
SystemError openErrorFrom(int code, const std::string& path) {
  struct stat status;
  if (code == EISDIR && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    return {SystemError::Kind::IsDirectory, code};
  return SystemError::other(code);
}

// Writes at least this large also start the device's writeback.
constexpr std::size_t kWritebackHint = std::size_t{256} << 10;

int descriptor(FileHandle file) {
  return static_cast<int>(file.value);
}

// After a call that would have had to wait on a stream that the caller
// made non-blocking (the standard streams are shared with it): whether it
// could wait for `events` until the stream is ready. errno is kept when not.
bool waitedFor(int fd, short events) {
  if (errno != EAGAIN && errno != EWOULDBLOCK)
    return false;
  const int error = errno;
  pollfd ready{fd, events, 0};
  int result;
  do {
    result = ::poll(&ready, 1, -1);
  } while (result < 0 && errno == EINTR);
  errno = error;
  return result > 0;
}

OpenResult openPath(const std::string& path, int flags) {
  // The caller's own stream, duplicated: opened anew by its name, a file the
  // caller redirected would be cut, or read from its first byte.
  if (const auto stream = posix::openStandardStream(path, flags); stream.named)
    return stream.fd >= 0 ? OpenResult{{stream.fd}, {}} : OpenResult{{}, errorFrom(stream.error)};
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return {{}, openErrorFrom(errno, path)};
  return {{fd}, {}};
}

void writeStream(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Ends a failed rewrite: gives back whatever the reservation added past the
// old end (`size`, or -1 when nothing was added) and closes the file.
OpenResult giveUp(int fd, int error, off_t size) {
  if (size >= 0) {
    while (::ftruncate(fd, size) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return {{}, errorFrom(error)};
}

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

// The directory part of a path as the user wrote it.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

bool closedToScratchFiles(int code) {
  return code == EACCES || code == EPERM || code == EROFS || code == ENOENT || code == ENOTDIR;
}

// A scratch file in `directory`: unnamed where the file system can, so
// that nothing remains however the process ends; else named for a moment
// and removed at once, signals held meanwhile.
int makeScratchFile(const std::string& directory, int& error) {
  const int unnamed = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0)
    return unnamed;
  error = errno;
  if (!posix::withoutUnnamedFiles(error))
    return -1;
  std::string name = directory + "/.linesort-XXXXXX";
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  error = errno;
  if (fd >= 0)
    (void)::unlink(name.c_str());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return fd;
}

class PosixSystem final : public System {
 public:
  OpenResult openForReading(const std::string& path) override { return openPath(path, O_RDONLY); }

  OpenResult createForWriting(const std::string& path) override {
    return openPath(path, O_WRONLY | O_CREAT | O_TRUNC);
  }

  // The name is looked up by the path this once; from here on the place
  // found stands for it.
  bool sameFile(FileHandle input, const std::string& outputPath) override {
    struct stat opened;
    struct stat named;
    if (::fstat(descriptor(input), &opened) != 0 || ::stat(outputPath.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
      return false;
    Found& found = places_[descriptor(input)];
    posix::releasePlace(found.place);
    found = {};
    found.error = posix::findPlace(descriptor(input), outputPath, found.place);
    return true;
  }

  SystemError checkName(FileHandle input, const std::string&) override {
    const Found* found = placeOf(input);
    if (found == nullptr)
      return errorFrom(EBADF);
    if (found->error != 0)
      return errorFrom(found->error);
    return posix::checkPlace(found->place);
  }

  FileStateResult fileState(FileHandle file) override {
    struct stat status;
    if (::fstat(descriptor(file), &status) != 0)
      return {{}, errorFrom(errno)};
    FileState state;
    if (S_ISREG(status.st_mode))
      state.kind = FileKind::Regular;
    else if (S_ISDIR(status.st_mode))
      state.kind = FileKind::Directory;
    else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
      state.kind = FileKind::Pipe;
    else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
      state.kind = FileKind::Device;
    state.size = static_cast<std::uint64_t>(status.st_size);
    state.modified = nanoseconds(status.st_mtim);
    state.changed = nanoseconds(status.st_ctim);
    state.volume = static_cast<std::uint64_t>(status.st_dev);
    state.fileId = static_cast<std::uint64_t>(status.st_ino);
    return {state, {}};
  }

  ReplacementResult createReplacement(FileHandle original, const std::string&,
                                      std::uint64_t length) override {
    const Found* found = placeOf(original);
    if (found == nullptr || found->error != 0)
      return {{}, errorFrom(found == nullptr ? EBADF : found->error)};
    posix::ReplacementResult made =
        posix::createReplacement(descriptor(original), found->place, length);
    if (made.error.failed() || !made.replaceable)
      return {{}, made.error, made.replaceable};
    replacements_[made.fd] = std::move(made.replacement);
    return {{made.fd}, {}};
  }

  SystemError commitReplacement(FileHandle replacement) override {
    const auto found = replacements_.find(descriptor(replacement));
    if (found == replacements_.end())
      return errorFrom(EBADF);
    return posix::commitReplacement(found->first, found->second);
  }

  SystemError flushDirectory(FileHandle replacement) override {
    const auto found = replacements_.find(descriptor(replacement));
    if (found == replacements_.end())
      return errorFrom(EBADF);
    return posix::flushDirectory(found->second);
  }

  void discardReplacement(FileHandle replacement) override { (void)close(replacement); }

  // The file is opened through its place without following a link, and
  // must be the one that was read. The signals that would end the process
  // wait from here until the file is closed: the rewrite cannot be undone,
  // so it is not cut short but by SIGKILL; nor is the reservation, which
  // may write zeros past the end where the file system cannot reserve room
  // otherwise.
  OpenResult openForRewriting(FileHandle original, const std::string&,
                              std::uint64_t length) override {
    const Found* found = placeOf(original);
    if (found == nullptr || found->error != 0)
      return {{}, errorFrom(found == nullptr ? EBADF : found->error)};
    if (const int limited = posix::sizeLimitAllows(length); limited != 0)
      return {{}, errorFrom(limited)};
    // Without waiting: a named pipe put in the file's place would hold the
    // open until a reader came, before its identity could tell.
    int fd;
    do {
      fd = ::openat(found->place.directory, found->place.name.c_str(),
                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A link or a pipe in the file's place is someone else's doing.
      const int error = errno;
      if (posix::checkPlace(found->place).kind == SystemError::Kind::Changed || error == ELOOP)
        return {{}, {SystemError::Kind::Changed, 0}};
      return {{}, errorFrom(error)};
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != found->place.device ||
        opened.st_ino != found->place.inode) {
      ::close(fd);
      return {{}, {SystemError::Kind::Changed, 0}};
    }
    if (::fcntl(fd, F_SETFL, 0) != 0) {
      const int error = errno;
      ::close(fd);
      return {{}, errorFrom(error)};
    }
    posix::holdInterruptions();
    interruptionsHeld_ = true;
    if (length != 0) {
      // The old content's blocks are overwritten in place, so only the
      // growth needs new room; the size stays, so that a kill before the
      // first write leaves the file exactly as it was.
      const int reserved =
          posix::reserveRoom(fd, static_cast<std::uint64_t>(opened.st_size), length, true);
      if (reserved != 0)
        return giveUpRewrite(fd, reserved, opened.st_size);
    }
    // From the first byte on, the copy is what the file can be put back
    // from, so no interruption removes it.
    posix::keepCopy();
    rewriting_ = fd;
    return {{fd}, {}};
  }

  // Beside the file where its directory takes new files, as the place
  // found it; else in the system's temporary directory. Named, so that it
  // is still there should the run end during the rewrite.
  CopyResult createCopy(FileHandle original, std::uint64_t length) override {
    const Found* found = placeOf(original);
    if (found == nullptr || found->error != 0)
      return {{}, errorFrom(found == nullptr ? EBADF : found->error), {}};
    if (const int limited = posix::sizeLimitAllows(length); limited != 0)
      return {{}, errorFrom(limited), {}};
    const int beside = ::fcntl(found->place.directory, F_DUPFD_CLOEXEC, 0);
    CopyResult copy = copyIn(beside, found->place.shownDirectory, found->place.name, length);
    // A device too full for the copy may not be the temporary directory's.
    const auto code = static_cast<int>(copy.error.code);
    if (copy.error.failed() && (closedToScratchFiles(code) || code == ENOSPC || code == EDQUOT))
      copy = copyIn(temporaryDirectory(), P_tmpdir, found->place.name, length);
    return copy;
  }

  // The system's temporary directory, readable where it may be, so that it
  // can be flushed.
  static int temporaryDirectory() {
    const int readable = ::open(P_tmpdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return readable >= 0 ? readable : ::open(P_tmpdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }

  // A copy in the directory `directory` (a descriptor that the copy takes
  // over, or -1 with errno set), which messages call `shown`.
  CopyResult copyIn(int directory, const std::string& shown, const std::string& target,
                    std::uint64_t length) {
    if (directory < 0)
      return {{}, errorFrom(errno), shown};
    Copy copy{directory, {}};
    int error = 0;
    const int fd = posix::createCopyIn(directory, target, copy.name, error);
    if (fd < 0) {
      ::close(directory);
      return {{}, errorFrom(error), shown};
    }
    const std::string path = (shown == "/" ? "" : shown) + "/" + copy.name;
    if (const int reserved = posix::reserveRoom(fd, 0, length, true); reserved != 0) {
      posix::removeCopy(directory, copy.name);
      ::close(directory);
      ::close(fd);
      return {{}, errorFrom(reserved), path};
    }
    copies_[fd] = std::move(copy);
    return {{fd}, {}, path};
  }

  // A copy must be found after a power cut too: its name goes on the
  // device with its bytes. A directory that cannot be flushed (one opened
  // only to be searched) leaves that to the file system.
  SystemError flushCopyName(int fd) {
    const auto found = copies_.find(fd);
    if (found == copies_.end())
      return {};
    int result;
    do {
      result = ::fsync(found->second.directory);
    } while (result < 0 && errno == EINTR);
    if (result == 0 || errno == EBADF || errno == EINVAL || errno == EROFS)
      return {};
    return errorFrom(errno);
  }

  // The name goes only while it still holds the copy.
  SystemError removeCopy(FileHandle file) override {
    const int fd = descriptor(file);
    if (const auto found = copies_.find(fd); found != copies_.end()) {
      struct stat opened;
      struct stat named;
      if (::fstat(fd, &opened) == 0 &&
          ::fstatat(found->second.directory, found->second.name.c_str(), &named,
                    AT_SYMLINK_NOFOLLOW) == 0 &&
          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        posix::removeCopy(found->second.directory, found->second.name);
    }
    return close(file);
  }

  // The file back at its size, then the interruptions that came meanwhile.
  OpenResult giveUpRewrite(int fd, int error, off_t size) {
    OpenResult result = giveUp(fd, error, size);
    interruptionsHeld_ = false;
    posix::releaseInterruptions();
    return result;
  }

  // Interruptions wait until the rewritten file is closed and its copy,
  // if any, removed or kept: the copy goes only once the file is whole.
  void releaseAfterRewrite() {
    if (interruptionsHeld_ && rewriting_ < 0 && copies_.empty()) {
      interruptionsHeld_ = false;
      posix::releaseInterruptions();
    }
  }

  SystemError truncateAtPosition(FileHandle file) override {
    const off_t position = ::lseek(descriptor(file), 0, SEEK_CUR);
    if (position < 0)
      return errorFrom(errno);
    int result;
    do {
      result = ::ftruncate(descriptor(file), position);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? SystemError{} : errorFrom(errno);
  }

  TemporaryResult createTemporary(const std::string& outputPath) override {
    // A device or a pipe has no directory of files beside it.
    struct stat status;
    const bool special = ::stat(outputPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
                         !S_ISDIR(status.st_mode);
    if (!special) {
      // A file system that has no file left to give (no inode, no quota)
      // cannot take a new file either, however much room it has.
      const TemporaryResult beside = scratchFileIn(directoryOf(outputPath));
      const int code = static_cast<int>(beside.error.code);
      if (!beside.error.failed() ||
          !(closedToScratchFiles(code) || code == ENOSPC || code == EDQUOT))
        return beside;
    }
    return scratchFileIn(P_tmpdir);
  }

  TemporaryResult createTemporaryInSystemDirectory() override { return scratchFileIn(P_tmpdir); }

  bool isDiskFull(SystemError error) override {
    return error.kind == SystemError::Kind::Other && (error.code == ENOSPC || error.code == EDQUOT);
  }

  TemporaryResult scratchFileIn(const std::string& directory) {
    int error = 0;
    const int fd = makeScratchFile(directory, error);
    if (fd < 0)
      return {{}, errorFrom(error), directory};
    scratch_.insert(fd);
    return {{fd}, {}, directory};
  }

  ReadResult readAt(FileHandle file, std::uint64_t offset, std::span<char> room) override {
    for (;;) {
      const ssize_t got =
          ::pread(descriptor(file), room.data(), room.size(), static_cast<off_t>(offset));
      if (got >= 0)
        return {static_cast<std::size_t>(got), {}};
      if (errno != EINTR)
        return {0, errorFrom(errno)};
    }
  }

  MemoryFigures memoryFigures() override {
    MemoryFigures figures;
    figures.available = kilobyteField(readSmallFile("/proc/meminfo"), "MemAvailable");
    const std::string status = readSmallFile("/proc/self/status");
    figures.addressSpaceLeft = limitLeft(RLIMIT_AS, kilobyteField(status, "VmSize"));
    figures.dataLeft = limitLeft(RLIMIT_DATA, kilobyteField(status, "VmData"));
    figures.groupLeft = memoryGroupLeft();
    return figures;
  }

  ReadResult read(FileHandle file, std::span<char> room) override {
    for (;;) {
      const ssize_t got = ::read(descriptor(file), room.data(), room.size());
      if (got >= 0)
        return {static_cast<std::size_t>(got), {}};
      if (errno != EINTR && !waitedFor(descriptor(file), POLLIN))
        return {0, errorFrom(errno)};
    }
  }

  WriteResult writeSome(FileHandle file, std::span<const char> bytes) override {
    for (;;) {
      const ssize_t written = ::write(descriptor(file), bytes.data(), bytes.size());
      if (written > 0) {
        // Start putting large writes on the device now, so the flush at the
        // end has little left to wait for. Only a hint: files that cannot
        // do it answer with an error, which changes nothing. Scratch files
        // are never flushed, and may be read back and gone before the
        // device ever needs them.
        if (static_cast<std::size_t>(written) >= kWritebackHint &&
            scratch_.count(descriptor(file)) == 0)
          (void)::sync_file_range(descriptor(file), 0, 0, SYNC_FILE_RANGE_WRITE);
        return {static_cast<std::size_t>(written), {}};
      }
      if (written < 0 && (errno == EINTR || waitedFor(descriptor(file), POLLOUT)))
        continue;
      // write(2) taking nothing without an error means no room is left.
      return {0, errorFrom(written == 0 ? ENOSPC : errno)};
    }
  }

  SystemError flush(FileHandle file) override {
    int result;
    do {
      result = ::fsync(descriptor(file));
    } while (result < 0 && errno == EINTR);
    if (result == 0)
      return flushCopyName(descriptor(file));
    // EINVAL and EROFS: the file kind does not support syncing (a pipe, a
    // terminal, /dev/null); there is nothing that could be lost.
    if (errno == EINVAL || errno == EROFS)
      return {SystemError::Kind::NotSupported, errno};
    return errorFrom(errno);
  }

  SystemError close(FileHandle file) override {
    const int fd = descriptor(file);
    scratch_.erase(fd);
    if (const auto found = replacements_.find(fd); found != replacements_.end()) {
      posix::releaseReplacement(found->second);
      replacements_.erase(found);
    }
    if (const auto found = places_.find(fd); found != places_.end()) {
      posix::releasePlace(found->second.place);
      places_.erase(found);
    }
    if (const auto found = copies_.find(fd); found != copies_.end()) {
      ::close(found->second.directory);
      copies_.erase(found);
    }
    // Never retry close on EINTR: the descriptor is gone either way.
    const int result = ::close(fd);
    const int error = errno;
    if (fd == rewriting_)
      rewriting_ = -1;
    releaseAfterRewrite();
    if (result == 0 || error == EINTR)
      return {};
    return errorFrom(error);
  }

  std::string reasonText(SystemError error) override {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the
    // buffer; the XSI one returns an int. Both are handled by the overloads.
    return fromStrerror(strerror_r(static_cast<int>(error.code), buffer, sizeof buffer), buffer);
  }

  LocalTime localTime() override {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (::localtime_r(&now, &parts) == nullptr)
      return {};
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  }

  void writeStandardOutput(std::string_view bytes) override { writeStream(STDOUT_FILENO, bytes); }
  void writeStandardError(std::string_view bytes) override { writeStream(STDERR_FILENO, bytes); }

  bool standardErrorIsTerminal() override { return ::isatty(STDERR_FILENO) == 1; }

  std::uint64_t steadyMilliseconds() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  }

  // A mapping aligned to the large page size, so that every large page of
  // it can be one; the slack on either side is unmapped again at once.
  // Where large pages are only given on request, the advice asks for them.
  void* allocateLarge(std::size_t size) override {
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

  void freeLarge(void* memory, std::size_t size) override {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::munmap(memory, (size + page - 1) / page * page);
  }

 private:
  // Where sameFile() found the name of an input's file, or why it could not.
  struct Found {
    posix::Place place;
    int error = 0;
  };
  // A copy for a rewrite in place: its directory and its name there.
  struct Copy {
    int directory = -1;
    std::string name;
  };

  const Found* placeOf(FileHandle input) const {
    const auto found = places_.find(descriptor(input));
    return found == places_.end() ? nullptr : &found->second;
  }

  static std::int64_t nanoseconds(const struct timespec& stamp) {
    return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
  }

  std::map<int, Found> places_;
  std::map<int, Copy> copies_;
  bool interruptionsHeld_ = false;
  std::map<int, posix::Replacement> replacements_;
  std::set<int> scratch_;
  int rewriting_ = -1;

  static std::string fromStrerror(const char* text, const char*) {
    return text;
  }
  static std::string fromStrerror(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
  }
};

}  // namespace

System& hostSystem() {
  static PosixSystem system;
  return system;
}

}  // namespace linesort::platform
