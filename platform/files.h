// Files as the core sees them: opening, reading and writing, what a file
// is, the protocol that puts sorted lines in the place of the file they
// came from, scratch files, and the system's reason texts for failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace linesort::platform {

// A failed system call, as a value. `code` is the platform's own error
// number (errno on POSIX, GetLastError() on Windows); `kind` sorts out the
// few cases the core treats differently from "any other error".
struct SystemError {
  enum class Kind : std::uint8_t {
    None,          // success
    IsDirectory,   // the path names a directory; reported as "is a directory"
    NotSupported,  // the file kind cannot do this (flush of a pipe or device)
    OutOfMemory,   // the process ran out of memory
    // The name no longer holds the file that was read: someone else put
    // another file there, or removed it.
    Changed,
    Other,  // anything else: the reason text comes from the system
  };

  Kind kind = Kind::None;
  std::int64_t code = 0;

  [[nodiscard]] bool failed() const { return kind != Kind::None; }
  [[nodiscard]] static SystemError none() { return {}; }
  [[nodiscard]] static SystemError other(std::int64_t code) { return {Kind::Other, code}; }
};

// An open file. The value is opaque to the core: a descriptor on POSIX, a
// HANDLE on Windows, an index in the test fake.
struct FileHandle {
  std::intptr_t value = -1;
};

struct OpenResult {
  FileHandle file;
  SystemError error;
};

// A new file to take the place of an old one, or why there is none.
struct ReplacementResult {
  FileHandle file;
  SystemError error;
  // False when a new file would lose something of the old one that users
  // rely on (another hard link, an owner or attribute it cannot get, a
  // directory closed to new files). Nothing was made then, and nothing
  // failed: the file can still be rewritten in place.
  bool replaceable = true;
};

// `bytes` is valid when `error` has not failed; zero bytes mean the end of
// the file.
struct ReadResult {
  std::size_t bytes = 0;
  SystemError error;
};

// `bytes` counts what the system took, also when `error` reports that it
// then failed.
struct WriteResult {
  std::size_t bytes = 0;
  SystemError error;
};

enum class FileKind : std::uint8_t { Regular, Directory, Pipe, Device, Other };

// What tells whether someone changed an open file meanwhile: its identity
// on the system (device and inode, volume serial and file ID), its size and
// both its stamps. The change time moves with every change of the data or
// of what is told of the file, and users cannot set it back, unlike the
// modification time.
struct FileState {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // the platform's finest stamps, only compared
  std::int64_t changed = 0;
  std::uint64_t volume = 0;
  std::uint64_t fileId = 0;
};

// A copy of the sorted lines that a rewrite in place is made from, kept
// until the file holds them. `path` names it as messages do.
struct CopyResult {
  FileHandle file;
  SystemError error;
  std::string path;
};

struct FileStateResult {
  FileState state;
  SystemError error;
};

// A scratch file, and where it went, as messages name the place.
struct TemporaryResult {
  FileHandle file;
  SystemError error;
  std::string directory;
};

class Files {
 public:
  virtual ~Files() = default;

  // Opens an existing file for reading only. Other openers may read and
  // write it meanwhile.
  [[nodiscard]] virtual OpenResult openForReading(const std::string& path) = 0;

  // Opens a file for writing only, creating it (permission bits 0666 less
  // the umask, never read-only) or cutting it to zero length. Other openers
  // may read and write it meanwhile.
  [[nodiscard]] virtual OpenResult createForWriting(const std::string& path) = 0;

  // True when `outputPath` names the file that `input` has open, of
  // whatever kind, however the path is spelled (links included). False for
  // a path that names nothing or cannot be checked. Where true, the system
  // follows the path's symbolic links this once and holds the directory in
  // which the file has its name: checkName(), createReplacement() and
  // openForRewriting() for `input` act there and never look the path up
  // again.
  [[nodiscard]] virtual bool sameFile(FileHandle input, const std::string& outputPath) = 0;

  // Whether the name that sameFile() found still holds the file that
  // `input` has open: no error when it does, Kind::Changed when another
  // file took the name, or why the name cannot be had (a file that has no
  // name any more, as one named through /proc after its removal).
  [[nodiscard]] virtual SystemError checkName(FileHandle input, const std::string& outputPath) = 0;

  [[nodiscard]] virtual FileStateResult fileState(FileHandle file) = 0;

  // Makes a new, empty file that is to take the place of the regular file
  // `original` has open, which `path` names: in the directory that holds it
  // (after symbolic links), with its permissions, owner, group and extended
  // attributes, and with room for `length` bytes secured on the device. It
  // has no visible name where the system allows, else a hidden one beside
  // the file, which is removed on every failure and when the process is
  // interrupted. Not `replaceable` when a new file would lose something
  // of the old one; nothing is left behind then either.
  [[nodiscard]] virtual ReplacementResult createReplacement(FileHandle original,
                                                            const std::string& path,
                                                            std::uint64_t length) = 0;

  // Gives the flushed replacement the name of the file it replaces, in one
  // step: the name holds the old file or the new one at every instant. On
  // failure the old file keeps its name; the replacement stays open.
  // Kind::Changed when the name no longer held the file that was read: the
  // file that holds it then stays.
  [[nodiscard]] virtual SystemError commitReplacement(FileHandle replacement) = 0;

  // Where a failed commitReplacement() left `replacement` when the old file
  // had lost its name on the way, as messages name files: the replacement
  // then holds the only copy of the sorted lines and is never removed.
  // Empty where it left none; only Windows ever does.
  [[nodiscard]] virtual std::string keptReplacement(FileHandle replacement);

  // Puts the committed replacement's name on the device: flushes the
  // directory that holds it. Kind::NotSupported where that cannot be done.
  [[nodiscard]] virtual SystemError flushDirectory(FileHandle replacement) = 0;

  // Closes a replacement that will not be committed and removes it.
  virtual void discardReplacement(FileHandle replacement) = 0;

  // Opens the file that `original` has open, named by `path`, for writing
  // only, without cutting it, so that it can be rewritten in place from its
  // first byte. Room for `length` bytes is secured on the device first,
  // without changing the file's size where the system can: when it cannot
  // be had, or the system's limit on a file's size is lower, the file is
  // left as it was and the open fails. Kind::Changed when the name no
  // longer holds that file.
  [[nodiscard]] virtual OpenResult openForRewriting(FileHandle original, const std::string& path,
                                                    std::uint64_t length) = 0;

  // Makes a named file for reading and writing, with room for `length`
  // bytes, that keeps the sorted lines of `original` while the file is
  // rewritten in place: beside it where its directory takes new files,
  // else in the system's temporary directory. It outlives the process
  // unless removeCopy() removes it. Kind::NotSupported where the system
  // keeps no such copy; the file is then rewritten straight from the lines.
  [[nodiscard]] virtual CopyResult createCopy(FileHandle original, std::uint64_t length);

  // Closes and removes a copy from createCopy().
  [[nodiscard]] virtual SystemError removeCopy(FileHandle copy);

  // Cuts the file where the next write would go, dropping what is left of
  // its old content after a rewrite in place.
  [[nodiscard]] virtual SystemError truncateAtPosition(FileHandle file) = 0;

  // Makes a scratch file for reading and writing: in the directory of
  // `outputPath` where that directory takes new files and the output is
  // not a device or a pipe, else in the system's temporary directory.
  // Nobody else sees it where the system allows, and it is gone once
  // closed, also when the process is killed where the system can do that.
  // Its data need never reach the device. `directory` is where it went
  // (or where the last attempt failed), as the user would write it.
  [[nodiscard]] virtual TemporaryResult createTemporary(const std::string& outputPath) = 0;

  // A scratch file as createTemporary() makes, always in the system's
  // temporary directory: for runs that found the output's directory full.
  [[nodiscard]] virtual TemporaryResult createTemporaryInSystemDirectory() = 0;

  // Whether `error` says that the device, or the user's quota on it, is full.
  [[nodiscard]] virtual bool isDiskFull(SystemError error) = 0;

  // One read request into `room`, which is never empty.
  [[nodiscard]] virtual ReadResult read(FileHandle file, std::span<char> room) = 0;

  // One read request at `offset`, leaving the file's position alone.
  [[nodiscard]] virtual ReadResult readAt(FileHandle file, std::uint64_t offset,
                                          std::span<char> room) = 0;

  // One write request. It may take fewer bytes than offered; it either
  // takes at least one byte or fails. Use writeAll() to write a whole run.
  [[nodiscard]] virtual WriteResult writeSome(FileHandle file, std::span<const char> bytes) = 0;

  // Asks the system to put the file's data on the device. A file kind that
  // cannot be flushed (a pipe, a terminal, a null device) answers
  // Kind::NotSupported.
  [[nodiscard]] virtual SystemError flush(FileHandle file) = 0;

  // Closes any file, a replacement included (committed or not: one that
  // was not is removed).
  [[nodiscard]] virtual SystemError close(FileHandle file) = 0;

  // The system's description of an error of Kind::Other, in US English
  // where the system has a choice, without trailing CR or LF.
  [[nodiscard]] virtual std::string reasonText(SystemError error) = 0;

  // The reason part of a failure description: "is a directory" and "out of
  // memory" for those kinds, the system's own text for the rest.
  [[nodiscard]] std::string reason(SystemError error);

  // Writes every byte of `bytes`, continuing requests that the system
  // carried out only in part. On failure, `bytes` of the result counts what
  // was written before it.
  [[nodiscard]] WriteResult writeAll(FileHandle file, std::span<const char> bytes);
};

}  // namespace linesort::platform
