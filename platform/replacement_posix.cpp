#include "platform/replacement_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/random_name.h"

namespace linesort::platform::posix {
namespace {

// ---- Interruptions -------------------------------------------------------

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

// The hidden name that an interrupted process must remove. The handler
// reads it, so it lives in fixed storage and is published by a flag.
struct PendingName {
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
PendingName pending;
volatile std::sig_atomic_t pendingArmed = 0;

extern "C" void removePendingNameAndStop(int signal) {
  if (pendingArmed != 0)
    (void)::unlinkat(pending.directory, pending.name, 0);
  // End the way the signal would have ended the process.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Once per process; a signal that the process was started to ignore (as
// under nohup) stays ignored.
void installHandlers() {
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  for (const int signal : kInterruptions) {
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;
    struct sigaction handler = {};
    handler.sa_handler = removePendingNameAndStop;
    sigemptyset(&handler.sa_mask);
    for (const int other : kInterruptions)
      sigaddset(&handler.sa_mask, other);
    (void)::sigaction(signal, &handler, nullptr);
  }
}

sigset_t interruptionSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kInterruptions)
    sigaddset(&set, signal);
  return set;
}

// Holds the interruptions while a name is made or removed together with
// its record, so that no signal falls between the two.
class HeldInterruptions {
 public:
  HeldInterruptions() {
    const sigset_t set = interruptionSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~HeldInterruptions() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;

 private:
  sigset_t previous_;
};

void armPendingName(int directory, const std::string& name) {
  installHandlers();
  pendingArmed = 0;
  pending.directory = directory;
  const std::size_t length = std::min(name.size(), sizeof pending.name - 1);
  std::memcpy(pending.name, name.data(), length);
  pending.name[length] = '\0';
  pendingArmed = 1;
}

void disarmPendingName() {
  pendingArmed = 0;
}

// ---- Names ----------------------------------------------------------------

// A hidden name beside the file, which says whose it is: ".NAME.linesort-"
// and eight random hexadecimal digits. The file's name is cut so that the
// whole stays a valid name.
std::string hiddenNameFor(const std::string& target, unsigned attempt) {
  static std::uint64_t state = [] {
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_sec);
  }();
  state += attempt;
  std::string name = ".";
  name.append(target, 0, 200);
  name += ".linesort-";
  name += randomNameSuffix(state);
  return name;
}

struct Location {
  std::string directory;
  std::string name;
};

// The directory and name of the file itself, after every symbolic link:
// a link stays a link, and the file it points to is replaced.
bool locate(const std::string& path, Location& location, int& error) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = errno;
    return false;
  }
  const std::string full(resolved);
  ::free(resolved);
  const std::size_t slash = full.rfind('/');
  location.directory = slash == 0 ? "/" : full.substr(0, slash);
  location.name = full.substr(slash + 1);
  return true;
}

// Whether an error in making a new file beside the old one means that no
// new file can go there, rather than that the device is short of room or
// the process of descriptors.
bool closedToNewFiles(int code) {
  return code == EACCES || code == EPERM || code == EROFS;
}

// ---- Identity ---------------------------------------------------------------

std::vector<std::string> attributeNames(int fd, bool& supported) {
  supported = true;
  std::vector<char> list;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      supported = errno != ENOTSUP;
      return {};
    }
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) {
      supported = false;
      return {};
    }
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t length = std::strlen(list.data() + at);
    names.emplace_back(list.data() + at, length);
    at += length + 1;
  }
  return names;
}

bool attributeValue(int fd, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE)
      return false;
  }
}

// Gives `copy` the extended attributes of `original` (access control
// lists, security labels and the user's own), and no others: a new file
// may have been given some by its directory. A label the process may not
// set is fine where the system gave the new file the same one.
bool copyAttributes(int original, int copy) {
  bool supported = true;
  const std::vector<std::string> wanted = attributeNames(original, supported);
  if (!supported)
    return true;
  std::vector<char> value;
  std::vector<char> present;
  for (const std::string& name : wanted) {
    if (!attributeValue(original, name, value))
      return false;
    if (::fsetxattr(copy, name.c_str(), value.data(), value.size(), 0) == 0)
      continue;
    if (!attributeValue(copy, name, present) || present != value)
      return false;
  }
  bool copySupported = true;
  for (const std::string& name : attributeNames(copy, copySupported)) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
        ::fremovexattr(copy, name.c_str()) != 0)
      return false;
  }
  return true;
}

// Owner and group first, as changing them drops set-user-ID bits and
// capabilities; then the attributes; the permission bits last.
bool copyIdentity(int original, const struct stat& status, int copy) {
  struct stat made;
  if (::fstat(copy, &made) != 0)
    return false;
  if ((made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
      ::fchown(copy, status.st_uid, status.st_gid) != 0)
    return false;
  if (!copyAttributes(original, copy))
    return false;
  if (::fchmod(copy, status.st_mode & 07777) != 0)
    return false;
  // The system may quietly drop a bit the process may not set.
  return ::fstat(copy, &made) == 0 && made.st_uid == status.st_uid &&
         made.st_gid == status.st_gid && (made.st_mode & 07777) == (status.st_mode & 07777);
}

ReplacementResult refuse(int code) {
  ReplacementResult result;
  result.error = SystemError::other(code);
  return result;
}

ReplacementResult notReplaceable() {
  ReplacementResult result;
  result.error = {SystemError::Kind::NotReplaceable, 0};
  return result;
}

// Makes the new file in `directory`: unnamed where the file system can,
// so that nothing at all remains if the process is killed; else under a
// hidden name, which the signal handler removes.
int makeFile(int directory, const std::string& target, Replacement& replacement, int& error) {
  const int unnamed = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0)
    return unnamed;
  error = errno;
  if (!withoutUnnamedFiles(error))
    return -1;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = hiddenNameFor(target, attempt);
    const HeldInterruptions held;
    const int fd = ::openat(directory, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      replacement.hiddenName = name;
      armPendingName(directory, name);
      return fd;
    }
    error = errno;
    if (error != EEXIST)
      return -1;
  }
  return -1;
}

void removeHiddenName(Replacement& replacement) {
  if (replacement.hiddenName.empty() || replacement.committed)
    return;
  const HeldInterruptions held;
  (void)::unlinkat(replacement.directory, replacement.hiddenName.c_str(), 0);
  replacement.hiddenName.clear();
  disarmPendingName();
}

}  // namespace

bool withoutUnnamedFiles(int code) {
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT;
}

int reserveRoom(int fd, std::uint64_t size, std::uint64_t length, bool keepSize) {
  if (length <= size && !keepSize)
    return 0;
  int result;
  do {
    result = ::fallocate(fd, keepSize ? FALLOC_FL_KEEP_SIZE : 0, 0, static_cast<off_t>(length));
  } while (result < 0 && errno == EINTR);
  if (result == 0)
    return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS)
    return errno;
  static const char zeros[65536] = {};
  for (std::uint64_t at = size; at < length;) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - at, sizeof zeros));
    const ssize_t written = ::pwrite(fd, zeros, step, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return written == 0 ? ENOSPC : errno;
    at += static_cast<std::uint64_t>(written);
  }
  return 0;
}

ReplacementResult createReplacement(int original, const std::string& path, std::uint64_t length) {
  struct stat status;
  if (::fstat(original, &status) != 0)
    return refuse(errno);
  // Other names of the file would keep the old content.
  if (!S_ISREG(status.st_mode) || status.st_nlink > 1)
    return notReplaceable();
  Location location;
  int error = 0;
  if (!locate(path, location, error))
    return refuse(error);
  // A file the process may not write (read-only, immutable, on a read-only
  // mount) is not replaced either, as it would not be rewritten.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return refuse(errno);

  Replacement replacement;
  replacement.target = location.name;
  replacement.directory = ::open(location.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (replacement.directory < 0 && errno == EACCES) {
    // A directory that may be entered but not listed still takes files; it
    // just cannot be flushed through a descriptor of this kind.
    replacement.directory = ::open(location.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    replacement.canFlushDirectory = false;
  }
  if (replacement.directory < 0)
    return closedToNewFiles(errno) ? notReplaceable() : refuse(errno);

  const int fd = makeFile(replacement.directory, location.name, replacement, error);
  if (fd < 0) {
    ::close(replacement.directory);
    return closedToNewFiles(error) ? notReplaceable() : refuse(error);
  }
  ReplacementResult result;
  result.fd = fd;
  if (!copyIdentity(original, status, fd)) {
    result.error = {SystemError::Kind::NotReplaceable, 0};
  } else if (const int reserved = reserveRoom(fd, 0, length, false); reserved != 0) {
    result.error = SystemError::other(reserved);
  } else {
    result.replacement = std::move(replacement);
    return result;
  }
  releaseReplacement(replacement);
  ::close(fd);
  result.fd = -1;
  return result;
}

SystemError commitReplacement(int fd, Replacement& replacement) {
  if (replacement.hiddenName.empty()) {
    // rename() needs a name to move; the unnamed file gets a hidden one
    // for the moment in between.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (unsigned attempt = 0;; ++attempt) {
      const std::string name = hiddenNameFor(replacement.target, attempt);
      const HeldInterruptions held;
      // The descriptor's own link needs a capability that users lack; the
      // link through /proc does not.
      if (::linkat(fd, "", replacement.directory, name.c_str(), AT_EMPTY_PATH) == 0 ||
          ::linkat(AT_FDCWD, self, replacement.directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        replacement.hiddenName = name;
        armPendingName(replacement.directory, name);
        break;
      }
      if (errno != EEXIST || attempt == 100)
        return SystemError::other(errno);
    }
  }
  const HeldInterruptions held;
  if (::renameat(replacement.directory, replacement.hiddenName.c_str(), replacement.directory,
                 replacement.target.c_str()) != 0) {
    const int error = errno;
    removeHiddenName(replacement);
    return SystemError::other(error);
  }
  replacement.committed = true;
  disarmPendingName();
  return {};
}

SystemError flushDirectory(const Replacement& replacement) {
  if (!replacement.canFlushDirectory)
    return {SystemError::Kind::NotSupported, EBADF};
  int result;
  do {
    result = ::fsync(replacement.directory);
  } while (result < 0 && errno == EINTR);
  if (result == 0)
    return {};
  if (errno == EINVAL || errno == EROFS || errno == EBADF)
    return {SystemError::Kind::NotSupported, errno};
  return SystemError::other(errno);
}

void releaseReplacement(Replacement& replacement) {
  removeHiddenName(replacement);
  if (replacement.directory >= 0)
    ::close(replacement.directory);
  replacement.directory = -1;
}

namespace {
sigset_t maskBeforeRewrite;
}  // namespace

void holdInterruptions() {
  const sigset_t set = interruptionSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &maskBeforeRewrite);
}

void releaseInterruptions() {
  // A signal that came meanwhile is delivered now, with the file whole.
  ::pthread_sigmask(SIG_SETMASK, &maskBeforeRewrite, nullptr);
}

}  // namespace linesort::platform::posix
