#include "platform/replacement_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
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
#include "platform/replacement_verdicts.h"

namespace linesort::platform::posix {
namespace {

// ---- Interruptions -------------------------------------------------------

// Every signal whose default action ends the process. SIGPIPE and SIGXFSZ
// are ignored from the start (a reader gone away and a file-size limit are
// failed writes), so they stay out where they are ignored. The faults
// (SIGSEGV and its kin) are in too: anyone may send them with kill(1), and
// one that the process itself causes must not leave a name behind either.
const std::vector<int>& interruptions() {
  static const std::vector<int> all = [] {
    std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGABRT, SIGPIPE, SIGXFSZ,
                                SIGSEGV,   SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS};
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
      signals.push_back(signal);
    return signals;
  }();
  return all;
}

// The hidden name that an interrupted process must remove. The handler
// reads it, so it lives in fixed storage and is published by a flag.
struct PendingName {
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
PendingName pending;
volatile std::sig_atomic_t pendingArmed = 0;

// What each signal did before the handler took it: the default, or the
// handler of a sanitizer, which then still reports the fault.
struct sigaction previousActions[NSIG];

// Whether the system raised `signal` for the instruction that was running,
// which runs again, and faults again, once the handler returns.
bool faultOfTheProcess(int signal, const siginfo_t* info) {
  const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
  return fault && info != nullptr && info->si_code > 0;
}

extern "C" void removePendingNameAndStop(int signal, siginfo_t* info, void*) {
  if (pendingArmed != 0)
    (void)::unlinkat(pending.directory, pending.name, 0);
  // End the way the signal would have ended the process.
  (void)::sigaction(signal, &previousActions[signal], nullptr);
  if (!faultOfTheProcess(signal, info))
    (void)::raise(signal);
}

sigset_t interruptionSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : interruptions())
    sigaddset(&set, signal);
  return set;
}

// Once per process; a signal that the process was started to ignore (as
// under nohup) stays ignored.
void installHandlers() {
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  for (const int signal : interruptions()) {
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;
    previousActions[signal] = current;
    struct sigaction handler = {};
    handler.sa_sigaction = removePendingNameAndStop;
    handler.sa_flags = SA_SIGINFO;
    handler.sa_mask = interruptionSet();
    (void)::sigaction(signal, &handler, nullptr);
  }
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

// A hidden name beside the file, which says whose it is: ".NAME.linesort-",
// `kind` and eight random hexadecimal digits. The file's name is cut so
// that the whole stays a valid name.
std::string hiddenNameFor(const std::string& target, unsigned attempt, std::string_view kind = {}) {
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
  name += kind;
  name += randomNameSuffix(state);
  return name;
}

// Makes a file of our own under a hidden name in `directory`, trying
// other random digits while a name is taken, and arms the signal handler to
// remove it. `name` is the name it got; -1 and `error` on failure.
int createHiddenFile(int directory, const std::string& target, std::string_view kind, int access,
                     std::string& name, int& error) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string tried = hiddenNameFor(target, attempt, kind);
    const HeldInterruptions held;
    const int fd = ::openat(directory, tried.c_str(), O_CREAT | O_EXCL | access | O_CLOEXEC, 0600);
    if (fd >= 0) {
      name = tried;
      armPendingName(directory, name);
      return fd;
    }
    error = errno;
    if (error != EEXIST)
      return -1;
  }
  return -1;
}

// The directory part and the last component of a path as written.
struct PathParts {
  std::string directory;
  std::string name;
};

PathParts splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {std::string("."), path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The target of the symbolic link `name` in `directory`, or false.
bool linkTarget(int directory, const std::string& name, std::string& target) {
  // Links of /proc tell no size, so the room grows until the text fits.
  for (std::size_t room = 256;; room *= 2) {
    target.resize(room);
    const ssize_t got = ::readlinkat(directory, name.c_str(), target.data(), room);
    if (got < 0)
      return false;
    if (static_cast<std::size_t>(got) < room) {
      target.resize(static_cast<std::size_t>(got));
      return true;
    }
  }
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

constexpr auto refuse = &replacementFailure<ReplacementResult>;
constexpr auto notReplaceable = &replacementDeclined<ReplacementResult>;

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
  return createHiddenFile(directory, target, {}, O_WRONLY, replacement.hiddenName, error);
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
  // Nothing to secure for an empty file, and the system refuses a
  // reservation of no bytes.
  if (length == 0 || (length <= size && !keepSize))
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

int findPlace(int original, const std::string& path, Place& place) {
  struct stat opened;
  if (::fstat(original, &opened) != 0)
    return errno;
  place.device = opened.st_dev;
  place.inode = opened.st_ino;
  // Each step opens the directory part of what is left, relative to the
  // directory before, so no path is ever built whole and PATH_MAX does not
  // apply; only the last component is followed by hand, as a link there
  // names the file to replace and must not be replaced itself.
  std::string rest = path;
  int at = AT_FDCWD;
  std::string shown;
  for (int links = 0;; ++links) {
    if (links > 40) {
      if (at != AT_FDCWD)
        ::close(at);
      return ELOOP;
    }
    const auto [directory, name] = splitPath(rest);
    // A relative link's target starts from the directory the link is in.
    if (links == 0 || directory.front() == '/')
      shown = directory;
    else if (directory != ".")
      shown = shown == "." ? directory : shown + "/" + directory;
    place.shownDirectory = shown;
    const int next = ::openat(at, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    if (at != AT_FDCWD)
      ::close(at);
    if (next < 0)
      return error;
    at = next;
    place.directory = at;
    place.name = name.empty() ? "." : name;
    struct stat status;
    if (name.empty() || name == "." || name == ".." ||
        ::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode))
      break;
    if (!linkTarget(at, name, rest))
      return errno;
  }
  // A descriptor that can flush the directory, opened through the one
  // held. A directory that may be entered but not listed still takes
  // files; it just cannot be flushed.
  const int readable = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable >= 0) {
    ::close(at);
    place.directory = readable;
  } else {
    place.canFlushDirectory = false;
  }
  return 0;
}

SystemError checkPlace(const Place& place) {
  struct stat named;
  if (::fstatat(place.directory, place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return SystemError::other(errno);
  if (named.st_dev != place.device || named.st_ino != place.inode)
    return {SystemError::Kind::Changed, 0};
  return {};
}

void releasePlace(Place& place) {
  if (place.directory >= 0)
    ::close(place.directory);
  place.directory = -1;
}

namespace {

// A file bound over another (a container's /etc/hosts) is a mount point:
// no other file can take its name, but it can be rewritten.
bool isMountPoint(const Place& place) {
  struct statx file;
  struct statx directory;
  if (::statx(place.directory, place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0 ||
      ::statx(place.directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &directory) != 0 ||
      (file.stx_mask & directory.stx_mask & STATX_MNT_ID) == 0)
    return false;
  return file.stx_mnt_id != directory.stx_mnt_id;
}

}  // namespace

int sizeLimitAllows(std::uint64_t length) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 0;
  return length > static_cast<std::uint64_t>(limit.rlim_cur) ? EFBIG : 0;
}

ReplacementResult createReplacement(int original, const Place& place, std::uint64_t length) {
  struct stat status;
  if (::fstat(original, &status) != 0)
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

  Replacement replacement;
  replacement.target = place.name;
  replacement.canFlushDirectory = place.canFlushDirectory;
  replacement.device = status.st_dev;
  replacement.inode = status.st_ino;
  replacement.size = status.st_size;
  replacement.modified = status.st_mtim;
  replacement.changed = status.st_ctim;
  replacement.links = status.st_nlink;
  replacement.directory = ::fcntl(place.directory, F_DUPFD_CLOEXEC, 0);
  if (replacement.directory < 0)
    return refuse(errno);

  int error = 0;
  const int fd = makeFile(replacement.directory, place.name, replacement, error);
  if (fd < 0) {
    ::close(replacement.directory);
    return closedToNewFiles(error) ? notReplaceable() : refuse(error);
  }
  ReplacementResult result;
  result.fd = fd;
  if (!copyIdentity(original, status, fd)) {
    result.replaceable = false;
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

namespace {

// Whether the file system cannot exchange two names, so that the check
// must come right before a plain rename instead.
bool cannotExchange(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

bool same(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// Whether `name` in `directory` is the file that was read, not following a
// link there, as it was read: not written to nor given another name since.
// Its change time is compared only where `namesMoved` is false, as moving
// a name sets it.
bool holdsTheFileRead(const Replacement& replacement, const char* name, bool namesMoved) {
  struct stat named;
  return ::fstatat(replacement.directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == replacement.device && named.st_ino == replacement.inode &&
         named.st_size == replacement.size && same(named.st_mtim, replacement.modified) &&
         named.st_nlink == replacement.links &&
         (namesMoved || same(named.st_ctim, replacement.changed));
}

}  // namespace

SystemError commitReplacement(int fd, Replacement& replacement) {
  if (replacement.hiddenName.empty()) {
    // A name must be moved; the unnamed file gets a hidden one for the
    // moment in between.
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
  const char* hidden = replacement.hiddenName.c_str();
  const char* target = replacement.target.c_str();
  // The exchange is the comparison: whatever held the name comes out under
  // the hidden one, where it is checked, and goes back if it is not the
  // file that was read. No moment passes in which another program's file
  // could be lost.
  if (::renameat2(replacement.directory, hidden, replacement.directory, target, RENAME_EXCHANGE) ==
      0) {
    if (!holdsTheFileRead(replacement, hidden, true)) {
      if (::renameat2(replacement.directory, hidden, replacement.directory, target,
                      RENAME_EXCHANGE) != 0) {
        // The other file keeps the hidden name and the sorted one the
        // name: neither is lost, and the hidden name is not removed.
        replacement.committed = true;
        disarmPendingName();
        return SystemError::other(errno);
      }
      removeHiddenName(replacement);
      return {SystemError::Kind::Changed, 0};
    }
    // The old file now has the hidden name, which still goes.
    (void)::unlinkat(replacement.directory, hidden, 0);
    replacement.committed = true;
    disarmPendingName();
    return {};
  }
  const int exchangeError = errno;
  if (!cannotExchange(exchangeError) && exchangeError != ENOENT) {
    removeHiddenName(replacement);
    return SystemError::other(exchangeError);
  }
  if (!holdsTheFileRead(replacement, target, false)) {
    removeHiddenName(replacement);
    return {SystemError::Kind::Changed, 0};
  }
  if (::renameat(replacement.directory, hidden, replacement.directory, target) != 0) {
    const int error = errno;
    removeHiddenName(replacement);
    return SystemError::other(error);
  }
  replacement.committed = true;
  disarmPendingName();
  return {};
}

// Until the rewrite begins the file is whole, and an interruption takes
// the copy with it.
int createCopyIn(int directory, const std::string& target, std::string& name, int& error) {
  return createHiddenFile(directory, target, "copy-", O_RDWR, name, error);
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

void removeCopy(int directory, const std::string& name) {
  const HeldInterruptions held;
  (void)::unlinkat(directory, name.c_str(), 0);
  disarmPendingName();
}

void keepCopy() {
  disarmPendingName();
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
