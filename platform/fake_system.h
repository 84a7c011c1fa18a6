// An in-memory System for tests: files by path, captured standard streams,
// a fixed clock, and failures injected into chosen calls.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace linesort::platform {

class FakeSystem final : public System {
 public:
  // Reserve: the room that createReplacement() and openForRewriting()
  // secure; Truncate: truncate(); Rename and DirectoryFlush: a
  // replacement's commit; Temporary: createTemporary() and
  // createTemporaryInSystemDirectory();
  // TemporaryWrite and TemporaryRead: writeSome() and readAt() on
  // temporary files, which Write and Read do not count; Copy: createCopy();
  // CopyWrite and CopyRead: writeSome() and readAt() on the copy of a
  // rewrite in place.
  enum class Call {
    Read,
    Write,
    Flush,
    Close,
    Reserve,
    Truncate,
    Rename,
    DirectoryFlush,
    Temporary,
    TemporaryWrite,
    TemporaryRead,
    Copy,
    CopyWrite,
    CopyRead,
  };

  // What the Nth call (counted from 1, per kind, over all files) does
  // instead of its normal work. With `error` set it fails; a write takes
  // `partialBytes` first (at most what it was offered). With `error` unset,
  // a read yields at most `partialBytes` bytes and a write takes at most
  // that many.
  // With `outOfMemory` the call throws std::bad_alloc instead, as an
  // allocation of the standard library's inside it would.
  struct Fault {
    std::optional<SystemError> error;
    std::size_t partialBytes = 0;
    bool outOfMemory = false;
  };

  // Files and directories.
  void addFile(const std::string& path, std::string contents);
  void addDirectory(const std::string& path);
  // A file of another kind, which reads as `contents`.
  void addSpecial(const std::string& path, FileKind kind, std::string contents = {});
  // A second name for the file at `path`, as a symbolic link would give.
  void addAlias(const std::string& alias, const std::string& path);
  [[nodiscard]] bool exists(const std::string& path) const;
  [[nodiscard]] const std::string& contents(const std::string& path) const;
  // Every name there is, replacements not yet committed included.
  [[nodiscard]] std::vector<std::string> paths() const;

  // The file at `path` cannot be replaced by a new one (as with a second
  // hard link), so createReplacement() answers that it is not replaceable.
  void refuseReplacement(const std::string& path) { unreplaceable_.push_back(path); }
  // After the `nth` call of `call` (Read or Write), `bytes` are appended
  // to the file at `path`, as another process would do.
  void appendAfter(Call call, std::size_t nth, const std::string& path, std::string bytes);
  // What another process may do to a file.
  enum class Change {
    Append,
    // The same number of other bytes, with the modification time put
    // back; only the change time tells.
    OverwriteKeepingTime,
    // Another file takes the name, as a save by rename does.
    Replace,
  };
  // After the `nth` call of `call`, the file at `path` is changed so,
  // `bytes` being what is added or what it then holds.
  void changeAfter(Call call, std::size_t nth, const std::string& path, Change change,
                   std::string bytes);
  // Whether a failed commit (a fault on Rename) has also taken the old
  // file's name away, as Windows may: the replacement then stays under
  // its own name, which its kept() tells.
  bool losesTheNameOnFailedCommit = false;
  // The file at `path` is locked by another run, so lock() answers Busy.
  void lockElsewhere(const std::string& path) { lockedElsewhere_.push_back(path); }
  // How many interruption holds are taken now.
  [[nodiscard]] int interruptionHolds() const { return holds_; }

  // Every read yields at most this many bytes (0: no limit), to cut the
  // input at odd places.
  void setReadChunk(std::size_t bytes) { readChunk_ = bytes; }
  void failCall(Call call, std::size_t nth, Fault fault);
  // Fails this call and every later one of its kind.
  void failFrom(Call call, std::size_t nth, SystemError error);
  void failOpen(const std::string& path, SystemError error);
  // A written file holds at most `bytes` bytes, like a file on a device
  // that fills up: a write takes what still fits, and one that finds no
  // room fails with kFakeNoSpace.
  void setDeviceRoom(std::size_t bytes) { deviceRoom_ = bytes; }

  [[nodiscard]] std::size_t calls(Call call) const { return counts_[index(call)]; }
  // How many bytes the writes of a kind (Write, TemporaryWrite, CopyWrite)
  // have taken.
  [[nodiscard]] std::size_t bytesWritten(Call call) const { return written_[index(call)]; }
  [[nodiscard]] std::size_t openFiles() const;
  // How far reading or writing has come in an open file.
  [[nodiscard]] std::size_t position(FileHandle file) const;

  [[nodiscard]] const std::string& standardOutput() const { return stdout_; }
  [[nodiscard]] const std::string& standardError() const { return stderr_; }

  LocalTime clock{2024, 3, 9, 7, 5, 4};
  MemoryFigures figures;
  // Where createTemporary() and createTemporaryInSystemDirectory() say
  // their files go.
  std::string temporaryDirectory = "tmpdir";
  std::string systemTemporaryDirectory = "systmp";
  // How many temporary files are open now.
  [[nodiscard]] std::size_t openTemporaries() const;

  // Standard error as a terminal, and a steady clock that stands still
  // unless a test moves it: by hand, or by `steadyStep` milliseconds after
  // each reading of it.
  bool standardErrorTerminal = false;
  std::uint64_t steadyNow = 0;
  std::uint64_t steadyStep = 0;
  // How often the steady clock has been read.
  [[nodiscard]] std::size_t steadyReadings() const { return steadyReadings_; }

  OpenResult openForReading(const std::string& path) override;
  OpenResult createForWriting(const std::string& path) override;
  PlaceResult resolve(const std::string& path) override;
  LockOutcome lock(FileHandle file, bool exclusive) override;
  void takeLease(FileHandle) override {}
  FileStateResult fileState(FileHandle file) override;
  ReplacementResult createReplacement(const Original& original, std::uint64_t length,
                                      bool shared) override;
  CopyResult createCopy(const Original& original, std::uint64_t length) override;
  OpenResult openForRewriting(const Original& original, std::uint64_t length) override;
  void holdInterruptions() override { ++holds_; }
  void releaseInterruptions() override { --holds_; }
  SystemError truncate(FileHandle file, std::uint64_t size) override;
  TemporaryResult createTemporary(const std::string& outputPath) override;
  TemporaryResult createTemporaryInSystemDirectory() override;
  bool isDiskFull(SystemError error) override;
  ReadResult read(FileHandle file, std::span<char> room) override;
  ReadResult readAt(FileHandle file, std::uint64_t offset, std::span<char> room) override;
  WriteResult writeSome(FileHandle file, std::span<const char> bytes) override;
  SystemError flush(FileHandle file) override;
  SystemError close(FileHandle file) override;
  std::string reasonText(SystemError error) override;
  LocalTime localTime() override { return clock; }
  MemoryFigures memoryFigures() override { return figures; }
  void writeStandardOutput(std::string_view bytes) override { stdout_ += bytes; }
  void writeStandardError(std::string_view bytes) override { stderr_ += bytes; }
  bool standardErrorIsTerminal() override { return standardErrorTerminal; }
  std::uint64_t steadyMilliseconds() override {
    ++steadyReadings_;
    const std::uint64_t now = steadyNow;
    steadyNow += steadyStep;
    return now;
  }

 private:
  friend class FakeReplacement;
  friend class FakeCopy;
  friend class FakePlace;
  struct Node {
    FileKind kind = FileKind::Regular;
    std::string contents;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::uint64_t id = 0;  // set when the node is stored
  };
  struct Open {
    std::string path;
    std::size_t position = 0;
    bool writable = false;
    bool open = true;
    // For a replacement: the file it replaces, until it is committed.
    std::string replaces;
    bool temporary = false;
    bool copy = false;
    std::uint64_t id = 0;  // of the file when it was opened
  };
  struct Append {
    Call call;
    std::size_t nth;
    std::string path;
    std::string bytes;
    Change change = Change::Append;
  };

  static std::size_t index(Call call) { return static_cast<std::size_t>(call); }
  [[nodiscard]] std::optional<Fault> faultFor(Call call);
  // The error of the fault for this call, or none.
  [[nodiscard]] SystemError failureOf(Call call);
  // How many bytes a read into `room` bytes may take now, after the chunk
  // size the test set and the call's fault; or the fault's error.
  [[nodiscard]] ReadResult readAllowance(Call call, std::size_t room);
  Open* find(FileHandle file);
  [[nodiscard]] std::string follow(const std::string& path) const;
  [[nodiscard]] static FileState stateOf(const Node& node);
  [[nodiscard]] FileHandle openNew(Open open);
  [[nodiscard]] TemporaryResult temporaryIn(const std::string& directory);
  Node& store(const std::string& path, Node node);
  // Whether the name `path` still holds the file that `entry` opened.
  [[nodiscard]] bool holds(const std::string& path, const Open& entry) const;
  void applyAppends(Call call);

  std::map<std::string, Node> nodes_;
  std::map<std::string, std::string> aliases_;
  std::vector<std::string> unreplaceable_;
  std::vector<std::string> lockedElsewhere_;
  int holds_ = 0;
  std::vector<Append> appends_;
  std::int64_t clockTicks_ = 0;
  std::uint64_t lastId_ = 0;
  std::size_t temporaries_ = 0;
  std::map<std::string, SystemError> openFaults_;
  std::vector<Open> open_;
  std::map<std::pair<std::size_t, std::size_t>, Fault> faults_;
  static constexpr std::size_t kCallKinds = 14;
  std::optional<SystemError> failFrom_[kCallKinds];
  std::size_t failFromCall_[kCallKinds] = {};
  std::size_t counts_[kCallKinds] = {};
  std::size_t written_[kCallKinds] = {};
  std::size_t readChunk_ = 0;
  std::optional<std::size_t> deviceRoom_;
  std::string stdout_;
  std::string stderr_;
  std::size_t steadyReadings_ = 0;
};

// Error codes the fake understands, with fixed reason texts.
inline constexpr std::int64_t kFakeNotFound = 2;
inline constexpr std::int64_t kFakeIoError = 5;
inline constexpr std::int64_t kFakeAccessDenied = 13;
inline constexpr std::int64_t kFakeNoSpace = 28;

}  // namespace linesort::platform
