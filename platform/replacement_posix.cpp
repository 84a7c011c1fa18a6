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
#include "platform/replacement.h"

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

// The system calls for a new file that takes the name; the protocol that
// orders them is platform/replacement.cpp's.
class PosixSteps final : public ReplacementSteps {
 public:
  PosixSteps(const Original& original, const PosixPlace& place)
      : place_(&place), target_(place.name), canFlushDirectory_(place.canFlushDirectory) {
    original_ = ::fcntl(static_cast<int>(original.file.value), F_DUPFD_CLOEXEC, 0);
    directory_ = ::fcntl(place.directory, F_DUPFD_CLOEXEC, 0);
    shownDirectory_ = place.shownDirectory == "/" ? "" : place.shownDirectory;
  }
  ~PosixSteps() override {
    removeHiddenName();
    for (int* fd : {&fd_, &original_, &privateDirectory_, &directory_}) {
      if (*fd >= 0)
        ::close(*fd);
      *fd = -1;
    }
  }

  Creation check(std::uint64_t length, bool /*shared*/) override {
    if (original_ < 0 || directory_ < 0 || ::fstat(original_, &status_) != 0)
      return refused(errno);
    // Other names of the file would keep the old content.
    if (!S_ISREG(status_.st_mode) || status_.st_nlink > 1)
      return Creation::declined();
    // A file the process may not write (read-only, immutable, on a
    // read-only mount) is not replaced either, as it would not be
    // rewritten.
    if (::faccessat(place_->directory, place_->name.c_str(), W_OK, AT_EACCESS) != 0)
      return refused(errno);
    if (isMountPoint(*place_))
      return Creation::declined();
    // The caller may let the place go once the replacement is made.
    place_ = nullptr;
    // The new file would be cut short by a limit on a file's size, which
    // is known before anything is made.
    if (const int limited = sizeLimitAllows(length); limited != 0)
      return refused(limited);
    return {};
  }

  Creation make(bool shared) override {
    const int error = makeFile(shared);
    if (error == 0)
      return {};
    return closedToNewFiles(error) ? Creation::declined() : refused(error);
  }

  Creation takeOver() override {
    return copyIdentity(original_, status_, fd_) ? Creation{} : Creation::declined();
  }

  SystemError reserve(std::uint64_t length) override {
    const int reserved = reserveRoom(fd_, 0, length, false);
    return reserved == 0 ? SystemError{} : SystemError::other(reserved);
  }

  // Made unnamed where the file system can, so that nothing at all
  // remains if the process is killed; else under a hidden name, which an
  // interruption removes. A shared one has a name from the start, inside
  // a private directory of its own.
  int makeFile(bool shared) {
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

  FileHandle newFile() const override { return {fd_}; }
  const std::string& sharedPath() const override { return sharedPath_; }

  FileStateResult originalState() override { return stateOf(original_); }
  FileStateResult nameState() override { return stateAt(directory_, target_); }
  FileStateResult hiddenState() override { return stateAt(nameDirectory_, hidden_); }
  bool leaseBroken() override { return posix::leaseBroken(original_); }
  void releaseLease() override { posix::releaseLease(); }

  // The unnamed file gets a hidden name for the moment the names move.
  SystemError nameNewFile() override {
    if (!hidden_.empty())
      return {};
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

  PlacingResult exchange() override {
    if (::renameat2(nameDirectory_, hidden_.c_str(), directory_, target_.c_str(),
                    RENAME_EXCHANGE) == 0)
      return {Placing::Exchanged, {}};
    const int error = errno;
    // A name gone meanwhile is found by the check before the replace.
    if (cannotExchange(error) || error == ENOENT)
      return {Placing::CannotExchange, SystemError::other(error)};
    return {Placing::Failed, SystemError::other(error)};
  }

  SystemError exchangeBack() override {
    if (::renameat2(nameDirectory_, hidden_.c_str(), directory_, target_.c_str(),
                    RENAME_EXCHANGE) == 0)
      return {};
    return SystemError::other(errno);
  }

  PlacingResult replace() override {
    if (::renameat(nameDirectory_, hidden_.c_str(), directory_, target_.c_str()) == 0)
      return {Placing::Replaced, {}};
    return {Placing::Failed, SystemError::other(errno)};
  }

  // Never asked for: a rename never loses the old file on its own.
  SystemError moveToFreeName() override { return SystemError::other(ENOTSUP); }

  void removeHiddenName() override {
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

  void forgetHiddenName() override {
    hidden_.clear();
    disarmPendingName(kReplacementSlot);
  }

  std::string hiddenPath() const override {
    return shownDirectory_ + "/" + (privateName_.empty() ? "" : privateName_ + "/") + hidden_;
  }

  SystemError flushDirectory() override { return flushDirectoryOf(directory_, canFlushDirectory_); }

  SystemError closeNewFile() override {
    if (fd_ < 0)
      return {};
    const int closed = ::close(fd_);
    const int error = errno;
    fd_ = -1;
    // Never retried on EINTR: the descriptor is gone either way.
    if (closed != 0 && error != EINTR)
      return SystemError::other(error);
    return {};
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

  static Creation refused(int code) { return {SystemError::other(code)}; }

  // Only until the check, while the caller holds it.
  const PosixPlace* place_;
  struct stat status_ = {};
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
};
}  // namespace

ReplacementResult createReplacement(const Original& original, std::uint64_t length, bool shared) {
  return makeReplacement(std::make_unique<PosixSteps>(original, placeOf(original)), original.opened,
                         length, shared);
}

}  // namespace linesort::platform::posix
