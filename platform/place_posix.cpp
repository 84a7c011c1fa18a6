// Resolving a path once to a held directory and a final name, and the
// room a new or rewritten file needs. POSIX only.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/own_files.h"
#include "platform/replacement_posix.h"

namespace linesort::platform::posix {
namespace {

std::int64_t nanoseconds(const struct timespec& stamp) {
  return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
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

// Each step opens the directory part of what is left, relative to the
// directory before, so no path is ever built whole and PATH_MAX does not
// apply; only the last component is followed by hand, as a link there
// names the file to replace and must not be replaced itself.
int findPlace(const std::string& path, PosixPlace& place) {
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
    // The kernel's links to open files tell a removed one by this mark.
    struct statfs system;
    constexpr std::string_view kRemoved = " (deleted)";
    if (rest.ends_with(kRemoved) && ::fstatfs(at, &system) == 0 &&
        system.f_type == PROC_SUPER_MAGIC)
      place.removed = true;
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
  struct stat directory;
  if (::fstat(place.directory, &directory) != 0)
    return errno;
  place.directoryDevice = directory.st_dev;
  place.directoryInode = directory.st_ino;
  return 0;
}

}  // namespace

FileState stateFrom(const struct stat& status) {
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
  state.links = static_cast<std::uint32_t>(status.st_nlink);
  return state;
}

PosixPlace::~PosixPlace() {
  if (directory >= 0)
    ::close(directory);
}

bool PosixPlace::sameEntry(const Place& other) const {
  const auto* place = dynamic_cast<const PosixPlace*>(&other);
  return place != nullptr && place->directoryDevice == directoryDevice &&
         place->directoryInode == directoryInode && place->name == name;
}

FileStateResult PosixPlace::entry() const {
  struct stat named;
  if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return {{}, SystemError::other(errno)};
  return {stateFrom(named), {}};
}

PlaceResult resolve(const std::string& path) {
  auto place = std::make_unique<PosixPlace>();
  if (const int error = findPlace(path, *place); error != 0)
    return {nullptr, SystemError::other(error)};
  return {std::move(place), {}};
}

int sizeLimitAllows(std::uint64_t length) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 0;
  return length > static_cast<std::uint64_t>(limit.rlim_cur) ? EFBIG : 0;
}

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
  return static_cast<int>(
      writeZeros(size, length, ENOSPC, [fd](std::uint64_t at, std::string_view zeros) {
        ssize_t written;
        do {
          written = ::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at));
        } while (written < 0 && errno == EINTR);
        return written < 0 ? -static_cast<std::int64_t>(errno) : written;
      }));
}

}  // namespace linesort::platform::posix
