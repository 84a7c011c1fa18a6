// The System of POSIX: files, scratch files and the protocol's objects.
// The standard streams, the clocks, the memory figures and the
// replacement have files of their own beside this one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

#include "platform/console_posix.h"
#include "platform/interruptions_posix.h"
#include "platform/memory_posix.h"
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

  PlaceResult resolve(const std::string& path) override { return posix::resolve(path); }

  LockOutcome lock(FileHandle file, bool exclusive) override {
    int result;
    do {
      result = ::flock(descriptor(file), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
      return LockOutcome::Locked;
    return errno == EWOULDBLOCK ? LockOutcome::Busy : LockOutcome::NotKept;
  }

  void takeLease(FileHandle file) override { (void)posix::takeLease(descriptor(file)); }

  FileStateResult fileState(FileHandle file) override {
    struct stat status;
    if (::fstat(descriptor(file), &status) != 0)
      return {{}, errorFrom(errno)};
    if (posix::leaseBroken(descriptor(file)))
      return {posix::stateFrom(status), {SystemError::Kind::Changed, 0}};
    return {posix::stateFrom(status), {}};
  }

  ReplacementResult createReplacement(const Original& original, std::uint64_t length,
                                      bool shared) override {
    return posix::createReplacement(original, length, shared);
  }

  CopyResult createCopy(const Original& original, std::uint64_t length) override {
    return posix::createCopy(original, length);
  }

  OpenResult openForRewriting(const Original& original, std::uint64_t length) override {
    OpenResult opened = posix::openForRewriting(original, length);
    if (opened.error.failed() && opened.error.kind == SystemError::Kind::Other)
      opened.error = errorFrom(static_cast<int>(opened.error.code));
    return opened;
  }

  void holdInterruptions() override { platform::holdInterruptions(); }
  void releaseInterruptions() override { platform::releaseInterruptions(); }

  SystemError truncate(FileHandle file, std::uint64_t size) override {
    int result;
    do {
      result = ::ftruncate(descriptor(file), static_cast<off_t>(size));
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

  MemoryFigures memoryFigures() override { return posix::memoryFigures(); }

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
      return {};
    // EINVAL and EROFS: the file kind does not support syncing (a pipe, a
    // terminal, /dev/null); there is nothing that could be lost.
    if (errno == EINVAL || errno == EROFS)
      return {SystemError::Kind::NotSupported, errno};
    return errorFrom(errno);
  }

  SystemError close(FileHandle file) override {
    const int fd = descriptor(file);
    scratch_.erase(fd);
    // Never retry close on EINTR: the descriptor is gone either way.
    if (::close(fd) == 0 || errno == EINTR)
      return {};
    return errorFrom(errno);
  }

  std::string reasonText(SystemError error) override {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the
    // buffer; the XSI one returns an int. Both are handled by the overloads.
    return fromStrerror(strerror_r(static_cast<int>(error.code), buffer, sizeof buffer), buffer);
  }

  LocalTime localTime() override { return posix::localTime(); }

  void writeStandardOutput(std::string_view bytes) override {
    posix::writeStream(STDOUT_FILENO, bytes);
  }
  void writeStandardError(std::string_view bytes) override {
    posix::writeStream(STDERR_FILENO, bytes);
  }

  bool standardErrorIsTerminal() override { return ::isatty(STDERR_FILENO) == 1; }

  std::uint64_t steadyMilliseconds() override { return posix::steadyMilliseconds(); }

  void* allocateLarge(std::size_t size) override { return posix::allocateLarge(size); }
  void freeLarge(void* memory, std::size_t size) override { posix::freeLarge(memory, size); }

 private:
  std::set<int> scratch_;

  static std::string fromStrerror(const char* text, const char*) { return text; }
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
