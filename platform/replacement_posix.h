// Where a file sorted into itself has its name, and the objects that put
// sorted lines in its place: a new file that takes the name in one step,
// or the copy that a rewrite in place is made from. POSIX only; the
// System of file_posix.cpp hands them out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace linesort::platform::posix {

// The state that Files::fileState() tells, from a status.
[[nodiscard]] FileState stateFrom(const struct stat& status);

// A path resolved once: the directory, held open, and the final name in
// it, found by following the path's own symbolic links.
class PosixPlace final : public Place {
 public:
  ~PosixPlace() override;
  [[nodiscard]] bool sameEntry(const Place& other) const override;
  [[nodiscard]] FileStateResult entry() const override;
  [[nodiscard]] bool removedBeforehand() const override { return removed; }

  int directory = -1;
  std::string name;
  // The directory as a user would write it, for messages only.
  std::string shownDirectory;
  bool canFlushDirectory = true;
  dev_t directoryDevice = 0;
  ino_t directoryInode = 0;
  bool removed = false;
};

[[nodiscard]] PlaceResult resolve(const std::string& path);

// Whether the system's limit on a file's size lets a file of `length`
// bytes be written; EFBIG where not, else 0.
[[nodiscard]] int sizeLimitAllows(std::uint64_t length);

// Secures room for `length` bytes in the file that holds `size`; returns 0
// or the error number. fallocate() allocates the blocks without touching
// the data, and with `keepSize` without changing the size either. Where
// the file system cannot allocate ahead, zeros are written past `size`,
// which allocates them too (and does change the size).
[[nodiscard]] int reserveRoom(int fd, std::uint64_t size, std::uint64_t length, bool keepSize);

// Whether an open with O_TMPFILE failed because the file system (or the
// kernel) makes no unnamed files, so a named one must do.
[[nodiscard]] bool withoutUnnamedFiles(int code);

[[nodiscard]] ReplacementResult createReplacement(const Original& original, std::uint64_t length,
                                                  bool shared);
[[nodiscard]] CopyResult createCopy(const Original& original, std::uint64_t length);
[[nodiscard]] OpenResult openForRewriting(const Original& original, std::uint64_t length);

}  // namespace linesort::platform::posix
