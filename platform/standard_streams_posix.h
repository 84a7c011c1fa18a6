// The caller's own standard streams, as the process found them at start
// and as paths such as /dev/stdout name them. POSIX only.
#pragma once

#include <string>

namespace linesort::platform::posix {

// Notes which of the three standard streams the caller closed, then holds
// each of those open on /dev/null. Started with a stream closed, the
// process would get that descriptor for the input or the output, and its
// messages would end up in the output file. Called once, first thing.
void holdStandardStreams();

// The standard stream (0, 1 or 2) that `path` names as the caller's own,
// or -1 for any other path.
[[nodiscard]] int standardStreamNamed(const std::string& path);

// What an open of a path found when the path names a standard stream.
struct StreamOpen {
  bool named = false;  // whether the path names one at all
  int fd = -1;         // the duplicate of the caller's stream, or -1
  int error = 0;       // why there is none
};

// A duplicate of the caller's stream that `path` names, for an open with
// `flags` (their access mode counts). A stream closed at start, or not open
// for that access, is EBADF: opened anew by its name it would be the
// stand-in /dev/null, or the caller's file opened afresh (cut, or read
// from its first byte) through the other way.
[[nodiscard]] StreamOpen openStandardStream(const std::string& path, int flags);

}  // namespace linesort::platform::posix
