#include "platform/identity_posix.h"

#include <errno.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace linesort::platform::posix {
namespace {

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

}  // namespace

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

}  // namespace linesort::platform::posix
