// Replacing a file by a new one in one step, and the signal handling that
// keeps a hidden name from being left behind. POSIX only; the System of
// file_posix.cpp hands its calls here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"

namespace linesort::platform::posix {

// A replacement in the making, from its creation to its close.
struct Replacement {
  int directory = -1;      // where the replaced file lives
  std::string target;      // the replaced file's name in `directory`
  std::string hiddenName;  // the replacement's own name; empty while it has none
  bool committed = false;
  bool canFlushDirectory = true;
};

struct ReplacementResult {
  int fd = -1;
  Replacement replacement;
  SystemError error;
};

// Secures room for `length` bytes in the file that holds `size`; returns 0
// or the error number. fallocate() allocates the blocks without touching
// the data, and with `keepSize` without changing the size either. Where
// the file system cannot allocate ahead, zeros are written past `size`,
// which allocates them too (and does change the size).
[[nodiscard]] int reserveRoom(int fd, std::uint64_t size, std::uint64_t length, bool keepSize);

// Whether an open with O_TMPFILE failed because the file system (or the
// kernel) makes no unnamed files, so a named one must do.
[[nodiscard]] bool withoutUnnamedFiles(int code);

// See System::createReplacement.
[[nodiscard]] ReplacementResult createReplacement(int original, const std::string& path,
                                                  std::uint64_t length);

// Links the replacement under a hidden name if it has none, then renames
// that over the target.
[[nodiscard]] SystemError commitReplacement(int fd, Replacement& replacement);

[[nodiscard]] SystemError flushDirectory(const Replacement& replacement);

// Removes the replacement's hidden name unless it was committed, and
// closes its directory. The caller closes the file itself.
void releaseReplacement(Replacement& replacement);

// SIGINT, SIGTERM and SIGHUP wait while a file is rewritten in place, so
// that an interrupted run does not leave it half old, half new.
void holdInterruptions();
void releaseInterruptions();

}  // namespace linesort::platform::posix
