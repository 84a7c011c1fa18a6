// Replacing a file by a new one in one step, and the signal handling that
// keeps a hidden name from being left behind. POSIX only; the System of
// file_posix.cpp hands its calls here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace linesort::platform::posix {

// Where a file sorted into itself has its name: the directory, held open
// from before the reading, and the name in it, found by following the
// output path's symbolic links once; and which file was read. Everything
// later acts relative to `directory`, never on a path looked up again.
struct Place {
  int directory = -1;
  std::string name;
  // The directory as a user would write it, for messages only.
  std::string shownDirectory;
  bool canFlushDirectory = true;
  dev_t device = 0;
  ino_t inode = 0;
};

// Finds the place of the file that `original` has open, which `path`
// names. Returns 0 or the error number; the caller releases the place
// either way.
[[nodiscard]] int findPlace(int original, const std::string& path, Place& place);

// Whether the place's name still holds the file that was read, without
// following a link there.
[[nodiscard]] SystemError checkPlace(const Place& place);

void releasePlace(Place& place);

// Whether the system's limit on a file's size lets a file of `length`
// bytes be written; EFBIG where not, else 0.
[[nodiscard]] int sizeLimitAllows(std::uint64_t length);

// A replacement in the making, from its creation to its close.
struct Replacement {
  int directory = -1;      // where the replaced file lives (a descriptor of its own)
  std::string target;      // the replaced file's name in `directory`
  std::string hiddenName;  // the replacement's own name; empty while it has none
  bool committed = false;
  bool canFlushDirectory = true;
  dev_t device = 0;  // the file that was read, which the target must still be
  ino_t inode = 0;
  // What the file that was read looked like once it was read; another
  // program that writes it or gives it a name changes one of these.
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  nlink_t links = 0;
};

struct ReplacementResult {
  int fd = -1;
  Replacement replacement;
  SystemError error;
  bool replaceable = true;  // as the ReplacementResult of files.h tells it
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

// See Files::createReplacement.
[[nodiscard]] ReplacementResult createReplacement(int original, const Place& place,
                                                  std::uint64_t length);

// Links the replacement under a hidden name if it has none, then exchanges
// that with the target and checks that what came out is the file that was
// read; if not, exchanges them back (Kind::Changed).
[[nodiscard]] SystemError commitReplacement(int fd, Replacement& replacement);

// A named copy for a rewrite in place, `.NAME.linesort-copy-` and eight
// hexadecimal digits in `directory`; `name` is set to it. An interruption
// removes it until keepCopy().
[[nodiscard]] int createCopyIn(int directory, const std::string& target, std::string& name,
                               int& error);
// From the rewrite's first byte on, the copy outlives the process.
void keepCopy();
// Removes the copy's name (the caller has checked that it is the copy's).
void removeCopy(int directory, const std::string& name);

[[nodiscard]] SystemError flushDirectory(const Replacement& replacement);

// Removes the replacement's hidden name unless it was committed, and
// closes its directory. The caller closes the file itself.
void releaseReplacement(Replacement& replacement);

// The signals that would end the process wait while a file is rewritten
// in place, so that an interrupted run does not leave it half old, half
// new.
void holdInterruptions();
void releaseInterruptions();

}  // namespace linesort::platform::posix
