// What the replacement and the rewrite's copy of POSIX share: fresh
// hidden names beside a file and the state of what a name or a
// descriptor holds. POSIX only, for the files beside this one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/interruptions_posix.h"
#include "platform/own_files.h"
#include "platform/replacement_posix.h"

namespace linesort::platform::posix {

inline const PosixPlace& placeOf(const Original& original) {
  return static_cast<const PosixPlace&>(*original.place);
}

// The random digits' state, seeded from the clock and the process.
inline std::uint64_t& nameState() {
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

inline FileStateResult stateAt(int directory, const std::string& name) {
  struct stat named;
  if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return {{}, SystemError::other(errno)};
  return {stateFrom(named), {}};
}

inline FileStateResult stateOf(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return {{}, SystemError::other(errno)};
  return {stateFrom(status), {}};
}

inline constexpr SystemError kChanged{SystemError::Kind::Changed, 0};

}  // namespace linesort::platform::posix
