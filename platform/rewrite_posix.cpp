// The copy that a rewrite in place is made from, and the rewritten file's
// open. POSIX only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/own_files_posix.h"
#include "platform/replacement_posix.h"

namespace linesort::platform::posix {
namespace {

// ---- The copy that a rewrite is made from -----------------------------------

class PosixCopy final : public Copy {
 public:
  PosixCopy(int directory, int fd, std::string name, std::string path, const FileState& state)
      : directory_(directory),
        fd_(fd),
        name_(std::move(name)),
        path_(std::move(path)),
        state_(state) {}
  ~PosixCopy() override {
    if (kept_)
      close();
    else
      remove();
  }

  FileHandle file() const override { return {fd_}; }
  const std::string& path() const override { return path_; }

  // A copy must be found after a power cut too: its name goes on the
  // device with its bytes. A directory that cannot be flushed (one opened
  // only to be searched) leaves that to the file system.
  SystemError flush() override {
    int result;
    do {
      result = ::fsync(fd_);
    } while (result < 0 && errno == EINTR);
    if (result != 0)
      return SystemError::other(errno);
    do {
      result = ::fsync(directory_);
    } while (result < 0 && errno == EINTR);
    if (result == 0 || errno == EBADF || errno == EINVAL || errno == EROFS)
      return {};
    return SystemError::other(errno);
  }

  void keep() override {
    kept_ = true;
    disarmPendingName(kCopySlot);
  }

  // The name goes only while it still holds the copy.
  void remove() override {
    if (fd_ < 0)
      return;
    {
      const HeldInterruptions held;
      const FileStateResult named = stateAt(directory_, name_);
      if (!named.error.failed() && sameIdentity(named.state, state_))
        (void)::unlinkat(directory_, name_.c_str(), 0);
      disarmPendingName(kCopySlot);
    }
    close();
  }

 private:
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    if (directory_ >= 0)
      ::close(directory_);
    fd_ = directory_ = -1;
  }

  int directory_;
  int fd_;
  std::string name_;
  std::string path_;
  FileState state_;
  bool kept_ = false;
};

}  // namespace

// Beside the file only: a copy in a directory that the boot empties, or
// in memory, would be gone after a power cut, with the file half
// rewritten. Named, so that it is still there should the run end during
// the rewrite; until keep(), an interruption takes it with it.
CopyResult createCopy(const Original& original, std::uint64_t length) {
  const PosixPlace& place = placeOf(original);
  if (const int limited = sizeLimitAllows(length); limited != 0)
    return {nullptr, SystemError::other(limited), false};
  const int directory = ::fcntl(place.directory, F_DUPFD_CLOEXEC, 0);
  if (directory < 0)
    return {nullptr, SystemError::other(errno)};
  int fd = -1;
  std::string name;
  FileStateResult made;
  const int error = withFreshName(place.name, "copy-", [&](const std::string& tried) {
    fd = ::openat(directory, tried.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
      return errno;
    name = tried;
    armPendingName(kCopySlot, directory, name);
    // Its identity is what its removal goes by, so a copy whose identity
    // cannot be had goes at once.
    made = stateOf(fd);
    return made.error.failed() ? static_cast<int>(made.error.code) : 0;
  });
  if (error != 0) {
    if (fd >= 0) {
      const HeldInterruptions held;
      (void)::unlinkat(directory, name.c_str(), 0);
      disarmPendingName(kCopySlot);
      ::close(fd);
    }
    ::close(directory);
    return {nullptr, SystemError::other(error)};
  }
  const std::string shown = place.shownDirectory == "/" ? "" : place.shownDirectory;
  auto copy = std::make_unique<PosixCopy>(directory, fd, name, shown + "/" + name, made.state);
  if (const int reserved = reserveRoom(fd, 0, length, true); reserved != 0)
    return {nullptr, SystemError::other(reserved)};
  return {std::move(copy), {}};
}

// The file is opened through its place without following a link, and
// must be the one that was read. The caller holds interruptions: the
// reservation may write zeros past the end that must go again.
OpenResult openForRewriting(const Original& original, std::uint64_t length) {
  const PosixPlace& place = placeOf(original);
  // The lease would break at this process's own open for writing, so it
  // goes first; what another program did until then shows in it.
  if (leaseBroken(static_cast<int>(original.file.value)))
    return {{}, kChanged};
  releaseLease();
  if (const int limited = sizeLimitAllows(length); limited != 0)
    return {{}, SystemError::other(limited)};
  // Without waiting: a named pipe put in the file's place would hold the
  // open until a reader came, before its identity could tell.
  int fd;
  do {
    fd = ::openat(place.directory, place.name.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link or a pipe in the file's place is someone else's doing.
    const int error = errno;
    const FileStateResult there = place.entry();
    if (error == ELOOP || (!there.error.failed() && !sameIdentity(there.state, original.opened)))
      return {{}, kChanged};
    return {{}, SystemError::other(error)};
  }
  // The last look at the file before its first byte: from here on nothing
  // another program does is seen.
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !unchangedSince(original.opened, {stateFrom(opened), {}})) {
    ::close(fd);
    return {{}, kChanged};
  }
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return {{}, SystemError::other(error)};
  }
  // The old content's blocks are overwritten in place, so only the growth
  // needs new room; the size stays, so that a kill before the first write
  // leaves the file exactly as it was.
  if (const int reserved =
          reserveRoom(fd, static_cast<std::uint64_t>(opened.st_size), length, true);
      reserved != 0) {
    while (::ftruncate(fd, opened.st_size) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return {{}, SystemError::other(reserved)};
  }
  return {{fd}, {}};
}

}  // namespace linesort::platform::posix
