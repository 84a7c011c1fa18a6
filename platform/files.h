// Files as the core sees them: opening, reading and writing, what a file
// is, the protocol that puts sorted lines in the place of the file they
// came from, scratch files, and the system's reason texts for failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Names the file has; 0 once it was removed. Not compared: a new name
  // moves the change time.
  std::uint32_t links = 1;
};

struct FileStateResult {
  FileState state;
  SystemError error;
};

// Whether two states are of one file (same device and inode, or volume
// and file ID).
[[nodiscard]] bool sameIdentity(const FileState& one, const FileState& other);

// "Unchanged": `now` is of the file `before` was taken of, with the same
// size and stamps. The one test of whether anyone changed a file meanwhile.
[[nodiscard]] bool unchangedSince(const FileState& before, const FileStateResult& now);

// Where a path leads, found once before anything is read: the directory
// that holds the final name (the path's own symbolic links followed), held
// open, and that name. What acts on the file later acts through it.
class Place {
 public:
  virtual ~Place() = default;
  // Whether `other` is the same name in the same directory.
  [[nodiscard]] virtual bool sameEntry(const Place& other) const = 0;
  // What the name holds now; a symbolic link put there is not followed.
  [[nodiscard]] virtual FileStateResult entry() const = 0;
  // Whether the path named an open file that had been removed already (as
  // /proc names one): it leads to no name of that file.
  [[nodiscard]] virtual bool removedBeforehand() const { return false; }
};

struct PlaceResult {
  std::unique_ptr<Place> place;
  SystemError error;
};

// The advisory lock that lets runs on one file see each other; other
// programs are never locked out.
enum class LockOutcome : std::uint8_t {
  Locked,
  Busy,  // another run holds it: nothing was waited for
  // The system keeps no such locks here (a file system without them);
  // the run goes on as before locks existed.
  NotKept,
};

// The file a run read and now puts sorted lines in the place of: held
// open (and locked) since before the read, its state when opened, and
// where its name is. The platform's objects keep their own copies.
struct Original {
  FileHandle file;
  FileState opened;
  const Place* place = nullptr;
};

// How a commit ended. Only Committed and Unflushed leave the name holding
// the sorted lines.
enum class CommitOutcome : std::uint8_t {
  Committed,
  Unflushed,   // committed, but the name may not be on the device yet
  Changed,     // the file or its name changed meanwhile: what is there stays
  Failed,      // the old file keeps its name and bytes
  FailedKept,  // the old file lost its name; the sorted lines are in kept()
};

struct CommitResult {
  CommitOutcome outcome = CommitOutcome::Failed;
  SystemError error;
  bool atClose = false;  // Unflushed by the new file's close, not the directory's flush
};

// A new file that takes the name of an Original in one step. The object
// owns it: discard() (also its destructor) removes it unless committed.
// Modelled on a temporary file with keep and discard. A program whose
// other processes write the bytes makes it shared, hands them
// sharedPath(), and commits once they are done and the file is flushed.
class Replacement {
 public:
  virtual ~Replacement() = default;
  // Where the sorted lines go, with room secured for every byte.
  [[nodiscard]] virtual FileHandle file() const = 0;
  // A path by which other processes of the same user may open the new
  // file before the commit; empty unless the replacement was made shared.
  [[nodiscard]] virtual const std::string& sharedPath() const = 0;
  // Flushes nothing: the caller flushes file() first. Checks as late as
  // the system allows that the original is unchanged, then gives the new
  // file its name and flushes the directory.
  [[nodiscard]] virtual CommitResult commit() = 0;
  virtual void discard() = 0;
  // Where the sorted lines are after FailedKept, as messages name files.
  [[nodiscard]] virtual const std::string& kept() const = 0;
};

struct ReplacementResult {
  std::unique_ptr<Replacement> replacement;
  SystemError error;
  // False when a new file would lose something of the old one that users
  // rely on (another hard link, an owner, a directory closed to new files,
  // a mount point): nothing was made, and a rewrite will do.
  bool replaceable = true;
};

// The copy of the sorted lines that a rewrite in place is made from,
// beside the file: removed by remove() or, until keep(), by the destructor
// and by an interruption; from keep() on it outlives the process.
class Copy {
 public:
  virtual ~Copy() = default;
  [[nodiscard]] virtual FileHandle file() const = 0;
  // As messages name it.
  [[nodiscard]] virtual const std::string& path() const = 0;
  // Flushes the copy and its name to the device.
  [[nodiscard]] virtual SystemError flush() = 0;
  virtual void keep() = 0;
  // Removes its name, only while that still holds the copy, and closes it.
  virtual void remove() = 0;
};

struct CopyResult {
  std::unique_ptr<Copy> copy;
  SystemError error;
  // Whether the failure was the copy's own, beside the file, rather than a
  // limit of the process on a file's size.
  bool beside = true;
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

  // Resolves `path` once, following its own symbolic links.
  [[nodiscard]] virtual PlaceResult resolve(const std::string& path) = 0;

  // Takes the lock on a regular file at once or not at all: shared by
  // runs that read it, exclusive for one that replaces or rewrites it.
  [[nodiscard]] virtual LockOutcome lock(FileHandle file, bool exclusive) = 0;

  // Where the system grants one, a read lease on a file open for reading:
  // another program's open for writing breaks it, and fileState() then
  // answers Kind::Changed. Let go at the commit, or at once on a break.
  virtual void takeLease(FileHandle file) = 0;

  [[nodiscard]] virtual FileStateResult fileState(FileHandle file) = 0;

  // A new, empty file to take the original's place, in its directory,
  // with its permissions, owner and attributes and room for `length`
  // bytes. `shared`: see Replacement::sharedPath().
  [[nodiscard]] virtual ReplacementResult createReplacement(const Original& original,
                                                            std::uint64_t length, bool shared) = 0;

  // A copy for a rewrite of the original, with room for `length` bytes,
  // beside it only.
  [[nodiscard]] virtual CopyResult createCopy(const Original& original, std::uint64_t length) = 0;

  // Opens the original through its place for writing, without cutting it,
  // with room for `length` bytes secured first. Kind::Changed when the
  // name no longer holds it.
  [[nodiscard]] virtual OpenResult openForRewriting(const Original& original,
                                                    std::uint64_t length) = 0;

  // While held (holds count), the signals or console events that would
  // end the process wait: a rewrite is not cut short.
  virtual void holdInterruptions() = 0;
  virtual void releaseInterruptions() = 0;

  // Cuts the file to `size` bytes, leaving its position alone.
  [[nodiscard]] virtual SystemError truncate(FileHandle file, std::uint64_t size) = 0;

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

  // Closes a file that this interface opened.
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
