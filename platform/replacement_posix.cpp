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
#include "platform/own_files_posix.h"
#include "platform/replacement_verdicts.h"

namespace linesort::platform::posix {
namespace {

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

}  // namespace linesort::platform::posix
