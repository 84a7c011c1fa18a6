#include "platform/replacement_posix.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/identity_posix.h"
#include "platform/interruptions_posix.h"
#include "platform/own_files.h"
#include "platform/replacement_verdicts.h"

namespace linesort::platform::posix {
namespace {

const PosixPlace& placeOf(const Original& original) {
  return static_cast<const PosixPlace&>(*original.place);
}

// The random digits' state, seeded from the clock and the process.
std::uint64_t& nameState() {
  static std::uint64_t state = [] {
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_sec);
  }();
  return state;
}

// Calls `make` with hidden names beside `target` (see kOwnNameMarker; the
// file's name is cut so that the whole stays a valid name) while a name is
// taken, interruptions held around each call so that the name and its
// record come together. Returns what `make` returned last: 0 on success,
// else the error number.
template <typename Make>
int withFreshName(const std::string& target, std::string_view kind, Make make) {
  std::string stem = ".";
  stem.append(target, 0, 200);
  stem += kOwnNameMarker;
  stem += kind;
  int error = EEXIST;
  (void)withFreshNames(nameState(), [&](const std::string& digits) {
    const HeldInterruptions held;
    error = make(stem + digits);
    return error == 0        ? NameAttempt::Made
           : error == EEXIST ? NameAttempt::Taken
                             : NameAttempt::Failed;
  });
  return error;
}

// Whether an error in making a new file beside the old one means that no
// new file can go there, rather than that the device is short of room or
// the process of descriptors.
bool closedToNewFiles(int code) {
  return code == EACCES || code == EPERM || code == EROFS;
}

// A file bound over another (a container's /etc/hosts) is a mount point:
// no other file can take its name, but it can be rewritten.
bool isMountPoint(const PosixPlace& place) {
  struct statx file;
  struct statx directory;
  if (::statx(place.directory, place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0 ||
      ::statx(place.directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &directory) != 0 ||
      (file.stx_mask & directory.stx_mask & STATX_MNT_ID) == 0)
    return false;
  return file.stx_mnt_id != directory.stx_mnt_id;
}

// Whether the file system cannot exchange two names, so that the check
// must come right before a plain rename instead.
bool cannotExchange(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

SystemError flushDirectoryOf(int directory, bool canFlush) {
  if (!canFlush)
    return {SystemError::Kind::NotSupported, EBADF};
  int result;
  do {
    result = ::fsync(directory);
  } while (result < 0 && errno == EINTR);
  if (result == 0)
    return {};
  if (errno == EINVAL || errno == EROFS || errno == EBADF)
    return {SystemError::Kind::NotSupported, errno};
  return SystemError::other(errno);
}

FileStateResult stateAt(int directory, const std::string& name) {
  struct stat named;
  if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return {{}, SystemError::other(errno)};
  return {stateFrom(named), {}};
}

FileStateResult stateOf(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return {{}, SystemError::other(errno)};
  return {stateFrom(status), {}};
}

constexpr SystemError kChanged{SystemError::Kind::Changed, 0};

// ---- A new file that takes the name -----------------------------------------

class PosixReplacement final : public Replacement {
 public:
  PosixReplacement(const Original& original, const PosixPlace& place)
      : opened_(original.opened), target_(place.name), canFlushDirectory_(place.canFlushDirectory) {
    original_ = ::fcntl(static_cast<int>(original.file.value), F_DUPFD_CLOEXEC, 0);
    directory_ = ::fcntl(place.directory, F_DUPFD_CLOEXEC, 0);
    shownDirectory_ = place.shownDirectory == "/" ? "" : place.shownDirectory;
  }
  ~PosixReplacement() override { discard(); }

  // Made unnamed where the file system can, so that nothing at all
  // remains if the process is killed; else under a hidden name, which an
  // interruption removes. A shared one has a name from the start, inside
  // a private directory of its own.
  int make(bool shared) {
    if (original_ < 0 || directory_ < 0)
      return errno;
    if (shared)
      return makeShared();
    fd_ = ::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      return 0;
    if (!withoutUnnamedFiles(errno))
      return errno;
    return withFreshName(target_, {}, [&](const std::string& name) {
      fd_ = ::openat(directory_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd_ < 0)
        return errno;
      hidden_ = name;
      nameDirectory_ = directory_;
      armPendingName(kReplacementSlot, directory_, name);
      return 0;
    });
  }

  FileHandle file() const override { return {fd_}; }
  const std::string& sharedPath() const override { return sharedPath_; }
  const std::string& kept() const override { return kept_; }

  CommitResult commit() override {
    CommitResult result = publish();
    if (result.outcome != CommitOutcome::Committed)
      return result;
    if (const SystemError named = flushDirectoryOf(directory_, canFlushDirectory_);
        named.failed() && named.kind != SystemError::Kind::NotSupported)
      result = {CommitOutcome::Unflushed, named};
    const int closed = ::close(fd_);
    const int error = errno;
    fd_ = -1;
    // Never retried on EINTR: the descriptor is gone either way.
    if (closed != 0 && error != EINTR && result.outcome == CommitOutcome::Committed)
      result = {CommitOutcome::Unflushed, SystemError::other(error), true};
    return result;
  }

  void discard() override {
    removeNames();
    for (int* fd : {&fd_, &original_, &privateDirectory_, &directory_}) {
      if (*fd >= 0)
        ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int makeShared() {
    const int made = withFreshName(target_, "dir-", [&](const std::string& name) {
      if (::mkdirat(directory_, name.c_str(), 0700) != 0)
        return errno;
      privateName_ = name;
      privateDirectory_ =
          ::openat(directory_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (privateDirectory_ < 0)
        return (void)::unlinkat(directory_, name.c_str(), AT_REMOVEDIR), privateName_.clear(),
               errno;
      hidden_ = "sorted";
      fd_ = ::openat(privateDirectory_, hidden_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                     0600);
      const int error = errno;
      armPendingName(kReplacementSlot, privateDirectory_, hidden_, directory_, name);
      nameDirectory_ = privateDirectory_;
      return fd_ >= 0 ? 0 : error;
    });
    if (made == 0)
      sharedPath_ = shownDirectory_ + "/" + privateName_ + "/" + hidden_;
    return made;
  }

  // The unnamed file gets a hidden name for the moment the names move.
  SystemError nameIt() {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    const int linked = withFreshName(target_, {}, [&](const std::string& name) {
      // The descriptor's own link needs a capability that users lack; the
      // link through /proc does not.
      if (::linkat(fd_, "", directory_, name.c_str(), AT_EMPTY_PATH) != 0 &&
          ::linkat(AT_FDCWD, self, directory_, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
      hidden_ = name;
      nameDirectory_ = directory_;
      armPendingName(kReplacementSlot, directory_, name);
      return 0;
    });
    return linked == 0 ? SystemError{} : SystemError::other(linked);
  }

  CommitResult publish() {
    if (hidden_.empty()) {
      if (const SystemError named = nameIt(); named.failed())
        return {CommitOutcome::Failed, named};
    }
    const HeldInterruptions held;
    // The last look at the file that was read, as late as can be: what
    // the exchange then brings out must be that file.
    if (!unchangedSince(opened_, stateOf(original_)))
      return changed();
    const char* hidden = hidden_.c_str();
    const char* target = target_.c_str();
    // The exchange is the comparison: whatever held the name comes out under
    // the hidden one, where it is checked, and goes back if it is not the
    // file that was read. No moment passes in which another program's file
    // could be lost.
    if (::renameat2(nameDirectory_, hidden, directory_, target, RENAME_EXCHANGE) == 0) {
      // The exchange moves the change time, so what came out is known by
      // its identity, and a write since the last look by the lease.
      const FileStateResult out = stateAt(nameDirectory_, hidden_);
      if (out.error.failed() || !sameIdentity(out.state, opened_) || leaseBroken(original_)) {
        if (::renameat2(nameDirectory_, hidden, directory_, target, RENAME_EXCHANGE) != 0) {
          // The other file keeps the hidden name and the sorted one the
          // name: neither is lost, and the hidden name is not removed.
          const int error = errno;
          forget();
          return {CommitOutcome::Failed, SystemError::other(error)};
        }
        return changed();
      }
      // The old file now has the hidden name, which still goes.
      removeNames();
      releaseLease();
      return {CommitOutcome::Committed, {}};
    }
    const int exchangeError = errno;
    if (!cannotExchange(exchangeError) && exchangeError != ENOENT) {
      removeNames();
      return {CommitOutcome::Failed, SystemError::other(exchangeError)};
    }
    const FileStateResult there = stateAt(directory_, target_);
    if (there.error.failed() || !sameIdentity(there.state, opened_) || leaseBroken(original_))
      return changed();
    if (::renameat(nameDirectory_, hidden, directory_, target) != 0) {
      const int error = errno;
      removeNames();
      return {CommitOutcome::Failed, SystemError::other(error)};
    }
    forget();
    removeNames();
    releaseLease();
    return {CommitOutcome::Committed, {}};
  }

  CommitResult changed() {
    removeNames();
    releaseLease();
    return {CommitOutcome::Changed, kChanged};
  }

  // The names are no longer ours to remove.
  void forget() {
    hidden_.clear();
    disarmPendingName(kReplacementSlot);
  }

  void removeNames() {
    if (hidden_.empty() && privateName_.empty())
      return;
    const HeldInterruptions held;
    if (!hidden_.empty())
      (void)::unlinkat(nameDirectory_, hidden_.c_str(), 0);
    if (!privateName_.empty())
      (void)::unlinkat(directory_, privateName_.c_str(), AT_REMOVEDIR);
    hidden_.clear();
    privateName_.clear();
    disarmPendingName(kReplacementSlot);
  }

  const FileState opened_;
  const std::string target_;
  const bool canFlushDirectory_;
  int original_ = -1;
  int directory_ = -1;
  std::string shownDirectory_;
  int fd_ = -1;
  // Where the new file's name is: `directory_`, or the private directory
  // `privateName_` in it for a shared one.
  int nameDirectory_ = -1;
  std::string hidden_;
  int privateDirectory_ = -1;
  std::string privateName_;
  std::string sharedPath_;
  std::string kept_;
};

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

ReplacementResult createReplacement(const Original& original, std::uint64_t length, bool shared) {
  const auto refuse = [](int code) { return replacementFailure<ReplacementResult>(code); };
  const auto notReplaceable = &replacementDeclined<ReplacementResult>;
  const PosixPlace& place = placeOf(original);
  const int originalFd = static_cast<int>(original.file.value);
  struct stat status;
  if (::fstat(originalFd, &status) != 0)
    return refuse(errno);
  // Other names of the file would keep the old content.
  if (!S_ISREG(status.st_mode) || status.st_nlink > 1)
    return notReplaceable();
  // A file the process may not write (read-only, immutable, on a read-only
  // mount) is not replaced either, as it would not be rewritten.
  if (::faccessat(place.directory, place.name.c_str(), W_OK, AT_EACCESS) != 0)
    return refuse(errno);
  if (isMountPoint(place))
    return notReplaceable();
  // The new file would be cut short by a limit on a file's size, which is
  // known before anything is made.
  if (const int limited = sizeLimitAllows(length); limited != 0)
    return refuse(limited);
  auto replacement = std::make_unique<PosixReplacement>(original, place);
  if (const int error = replacement->make(shared); error != 0)
    return closedToNewFiles(error) ? notReplaceable() : refuse(error);
  const int fd = static_cast<int>(replacement->file().value);
  if (!copyIdentity(originalFd, status, fd))
    return notReplaceable();
  if (const int reserved = reserveRoom(fd, 0, length, false); reserved != 0)
    return refuse(reserved);
  return {std::move(replacement), {}};
}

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
