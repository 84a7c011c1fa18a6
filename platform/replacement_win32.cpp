#include "platform/replacement_win32.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/long_path.h"
#include "platform/own_files.h"
#include "platform/path_win32.h"
#include "platform/replacement_verdicts.h"

namespace linesort::platform::win32 {
namespace {

// A replacement in the making, from its creation to its close.
struct Pending {
  // Open until the commit, which needs it closed.
  HANDLE file = INVALID_HANDLE_VALUE;
  FileIdentity identity;
  // The replaced file's full path, its directory and the replacement's own
  // hidden path, as the place of the file gives them.
  std::string target;
  std::string directory;
  std::string hiddenPath;
  // What the new file takes over from the old one.
  DWORD attributes = 0;
  FILETIME created{};
  // Whether the hidden name stays when the handle closes: it is marked for
  // deletion from its creation until the commit.
  bool named = false;
  bool committed = false;
  // Set when the hidden file holds the only copy of the lines: it is never
  // removed then.
  bool kept = false;
};

// ---- Names ------------------------------------------------------------------

// Whether an error in making a new file beside the old one means that no
// new file can go there, rather than that the device is short of room.
bool closedToNewFiles(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT ||
         code == ERROR_NETWORK_ACCESS_DENIED;
}

void removeHiddenName(Pending& replacement) {
  if (!replacement.named || replacement.committed || replacement.kept)
    return;
  const HeldInterruptions held;
  if (DeleteFileW(systemPath(replacement.hiddenPath).c_str()) != 0)
    replacement.named = false;
}

constexpr auto refuse = &replacementFailure<ReplacementResult>;
constexpr auto notReplaceable = &replacementDeclined<ReplacementResult>;

// The attributes that say how users see the file. Read-only never gets
// here, and compression or encryption cannot be set this way.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                    FILE_ATTRIBUTE_TEMPORARY;

// Gives the replacement the old file's attributes and creation time. On
// Windows ReplaceFileW would do so itself, with the security and the
// streams; Wine's leaves the replacement as it is, hidden.
bool takeOverAttributes(const Pending& replacement) {
  FILE_BASIC_INFO basic = {};
  basic.CreationTime.LowPart = replacement.created.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(replacement.created.dwHighDateTime);
  basic.FileAttributes = replacement.attributes & kCopiedAttributes;
  if (basic.FileAttributes == 0)
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(replacement.file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Errors that another program's brief hold on a file gives, as indexers,
// scanners and backup tools take it for a moment: the attempt is worth
// repeating.
bool heldByAnother(DWORD code) {
  // ReplaceFileW's "the old file could not be removed" leaves both files
  // under their own names; another program's handle is what stops it.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Such a hold rarely lasts more than a moment: about a second of short
// pauses before giving up.
constexpr unsigned kAttempts = 50;
constexpr DWORD kPauseMilliseconds = 20;

// Calls `attempt` until it succeeds, fails for another reason than a brief
// hold, or the attempts are spent. `ready` comes before each attempt and
// answers ERROR_SUCCESS or why not to attempt now, which ends the tries as
// a failed attempt does.
template <typename Ready, typename Attempt>
DWORD tryRepeatedly(Ready ready, Attempt attempt) {
  for (unsigned tries = 1;; ++tries) {
    DWORD code = ready();
    if (code == ERROR_SUCCESS) {
      if (attempt() != 0)
        return ERROR_SUCCESS;
      code = GetLastError();
    }
    if (!heldByAnother(code) || tries == kAttempts)
      return code;
    commitCalls().pause(kPauseMilliseconds);
  }
}

// Whether the target's name can be replaced now: it must hold the file
// that was read, and nobody may hold that file open without sharing its
// deletion. The second is asked by opening it so, because Wine's
// ReplaceFileW, refused for that reason, leaves an empty file of its own
// behind each time.
DWORD readyToReplace(const Pending& replacement) {
  const HANDLE named =
      openNameItself(systemPath(replacement.target), DELETE | FILE_READ_ATTRIBUTES);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return heldByAnother(code) ? code : kNameTakenOver;
  }
  const bool same = identityOf(named) == replacement.identity;
  CloseHandle(named);
  return same ? static_cast<DWORD>(ERROR_SUCCESS) : kNameTakenOver;
}

// After ReplaceFileW has taken the old file's name away (the documented
// outcome of ERROR_UNABLE_TO_MOVE_REPLACEMENT and its _2 form, when no
// backup is asked for) the new file, under its hidden name, holds the only
// copy of the lines. It takes the name by a plain move, which never
// replaces a file that someone else has put there meanwhile; where it
// cannot, it stays where it is, never removed.
SystemError moveIntoPlace(Pending& replacement, DWORD replaceCode) {
  const std::wstring hidden = systemPath(replacement.hiddenPath);
  const std::wstring target = systemPath(replacement.target);
  const DWORD moved =
      tryRepeatedly([] { return static_cast<DWORD>(ERROR_SUCCESS); },
                    [&] { return commitCalls().moveFile(hidden.c_str(), target.c_str()); });
  if (moved == ERROR_SUCCESS) {
    replacement.committed = true;
    return {};
  }
  replacement.kept = true;
  return SystemError::other(replaceCode);
}

// The commit proper; interruptions are held meanwhile.
//
// ReplaceFileW opens the replacement itself, and Wine's refuses while any
// other handle is open on it, whatever that handle shares; Windows does not
// say which sharing it needs. So the replacement is closed first, which
// takes the mark for deletion away beforehand. The target may stay open:
// the run still holds it open for reading, sharing reading, writing and
// deletion, which both Windows' ReplaceFileW (it opens the target sharing
// all three) and Wine's accept.
//
// Windows cannot replace a name on condition that it holds a given file,
// so the name is checked right before each attempt: a file that someone
// else put there (an editor's save, a log rotation) stays.
SystemError publish(Pending& replacement) {
  if (!takeOverAttributes(replacement) || !markForDeletion(replacement.file, false))
    return SystemError::other(GetLastError());
  replacement.named = true;
  const HANDLE file = replacement.file;
  replacement.file = INVALID_HANDLE_VALUE;
  if (CloseHandle(file) == 0)
    return SystemError::other(GetLastError());
  const std::wstring target = systemPath(replacement.target);
  const std::wstring hidden = systemPath(replacement.hiddenPath);
  const DWORD code =
      tryRepeatedly([&] { return readyToReplace(replacement); },
                    [&] { return commitCalls().replaceFile(target.c_str(), hidden.c_str()); });
  if (code == ERROR_SUCCESS) {
    replacement.committed = true;
    return {};
  }
  if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
    return moveIntoPlace(replacement, code);
  if (code == kNameTakenOver)
    return {SystemError::Kind::Changed, code};
  return SystemError::other(code);
}

BOOL replaceFileOfTheSystem(const wchar_t* replaced, const wchar_t* replacement) {
  return ReplaceFileW(replaced, replacement, nullptr, 0, nullptr, nullptr);
}

// MOVEFILE_REPLACE_EXISTING left out: whatever holds the name now is not
// ours to replace.
BOOL moveFileOfTheSystem(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH);
}

void pauseOfTheSystem(DWORD milliseconds) {
  Sleep(milliseconds);
}

SystemError releaseReplacement(Pending& replacement);

SystemError commitReplacement(Pending& replacement) {
  if (replacement.committed)
    return {};
  const HeldInterruptions held;
  const SystemError result = publish(replacement);
  // Nothing of a failed commit remains once interruptions are let through.
  if (result.failed())
    (void)releaseReplacement(replacement);
  return result;
}

SystemError releaseReplacement(Pending& replacement) {
  SystemError result;
  if (replacement.file != INVALID_HANDLE_VALUE) {
    // A file still marked for deletion goes with its handle.
    if (CloseHandle(replacement.file) == 0)
      result = SystemError::other(GetLastError());
    replacement.file = INVALID_HANDLE_VALUE;
  }
  removeHiddenName(replacement);
  return result;
}

}  // namespace

CommitCalls& commitCalls() {
  static CommitCalls calls{replaceFileOfTheSystem, moveFileOfTheSystem, pauseOfTheSystem};
  return calls;
}

FileIdentity identityOf(HANDLE handle) {
  FileIdentity identity;
  // The 128-bit number where the file system has one (ReFS numbers do not
  // fit in 64 bits), else the classic 64-bit one.
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &identity.id, sizeof identity.id) != 0) {
    identity.known = true;
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(handle, &information) == 0)
    return identity;
  identity.id = {};
  identity.id.VolumeSerialNumber = information.dwVolumeSerialNumber;
  const DWORD index[2] = {information.nFileIndexLow, information.nFileIndexHigh};
  std::memcpy(identity.id.FileId.Identifier, index, sizeof index);
  identity.known = true;
  return identity;
}

bool nameHolds(const std::wstring& path, const FileIdentity& identity) {
  // Reading attributes needs no right to the file's data, so it never
  // stands in another opener's way.
  const HANDLE named = openNameItself(path, FILE_READ_ATTRIBUTES);
  if (named == INVALID_HANDLE_VALUE)
    return false;
  const bool same = identityOf(named) == identity;
  CloseHandle(named);
  return same;
}

std::uint64_t& nameState() {
  static std::uint64_t state = [] {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) ^
           (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
  }();
  return state;
}

bool moveTo(HANDLE file, std::uint64_t position) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(position);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

DWORD reserve(HANDLE file, std::uint64_t size, std::uint64_t length) {
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation) != 0)
    return ERROR_SUCCESS;
  const DWORD code = GetLastError();
  // Wine answers ERROR_CALL_NOT_IMPLEMENTED.
  if (code != ERROR_CALL_NOT_IMPLEMENTED && code != ERROR_NOT_SUPPORTED &&
      code != ERROR_INVALID_FUNCTION && code != ERROR_INVALID_PARAMETER)
    return code;
  return static_cast<DWORD>(
      writeZeros(size, length, ERROR_DISK_FULL, [file](std::uint64_t at, std::string_view zeros) {
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD written = 0;
        if (WriteFile(file, zeros.data(), static_cast<DWORD>(zeros.size()), &written, &where) == 0)
          return -static_cast<std::int64_t>(GetLastError());
        return static_cast<std::int64_t>(written);
      }));
}

namespace {

HANDLE handleOf(FileHandle file) {
  return reinterpret_cast<HANDLE>(file.value);
}

// A handle of our own to the file that was read, as the caller may close
// its own before the object is gone.
HANDLE duplicate(HANDLE handle) {
  HANDLE own = INVALID_HANDLE_VALUE;
  if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE,
                      DUPLICATE_SAME_ACCESS) == 0)
    return INVALID_HANDLE_VALUE;
  return own;
}

class Win32Replacement final : public Replacement {
 public:
  Win32Replacement(Pending made, const Original& original)
      : made_(std::move(made)),
        original_(duplicate(handleOf(original.file))),
        opened_(original.opened) {}
  ~Win32Replacement() override {
    discard();
    if (original_ != INVALID_HANDLE_VALUE)
      CloseHandle(original_);
  }

  FileHandle file() const override { return {reinterpret_cast<std::intptr_t>(made_.file)}; }
  const std::string& sharedPath() const override { return shared_; }
  const std::string& kept() const override { return kept_; }

  CommitResult commit() override {
    // The last look at the file that was read, as late as can be; the
    // commit then checks that the name still holds it.
    if (!unchangedSince(opened_, stateOf(original_))) {
      discard();
      return {CommitOutcome::Changed, kChanged};
    }
    const SystemError committed = commitReplacement(made_);
    if (committed.kind == SystemError::Kind::Changed)
      return {CommitOutcome::Changed, committed};
    if (committed.failed()) {
      if (!made_.kept)
        return {CommitOutcome::Failed, committed};
      kept_ = shownPath(made_.hiddenPath);
      return {CommitOutcome::FailedKept, committed};
    }
    if (const SystemError named = flushDirectory(made_.directory);
        named.failed() && named.kind != SystemError::Kind::NotSupported)
      return {CommitOutcome::Unflushed, named};
    return {CommitOutcome::Committed, {}};
  }

  void discard() override { (void)releaseReplacement(made_); }

 private:
  Pending made_;
  HANDLE original_;
  const FileState opened_;
  std::string shared_;
  std::string kept_;
};

}  // namespace

ReplacementResult createReplacement(const Original& original, std::uint64_t length, bool shared) {
  const auto refuse = [](DWORD code) { return replacementFailure<ReplacementResult>(code); };
  const auto notReplaceable = &replacementDeclined<ReplacementResult>;
  if (shared)
    return {nullptr, {SystemError::Kind::NotSupported, ERROR_NOT_SUPPORTED}};
  const HANDLE handle = handleOf(original.file);
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(handle, &information) == 0)
    return refuse(GetLastError());
  const FileIdentity identity = identityOf(handle);
  // Other names of the file would keep the old content. A read-only file
  // is not to be written, and the rewrite in place says so in the
  // system's own words.
  if (information.nNumberOfLinks > 1 ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return notReplaceable();
  // The file itself after every link, as the place found it: a link stays
  // a link, and the file it points to is replaced. A name that no longer
  // holds the file read is someone else's doing.
  const std::wstring& target = placeOf(original).path;
  if (!identity.known)
    return notReplaceable();
  if (!nameHolds(target, identity))
    return {nullptr, kChanged};
  const std::size_t slash = target.rfind(L'\\');
  if (slash == std::wstring::npos)
    return notReplaceable();
  const std::wstring directory = directoryPart(target, slash);

  Pending made;
  made.identity = identity;
  made.target = bytes(target);
  made.directory = bytes(directory);
  made.attributes = information.dwFileAttributes;
  made.created = information.ftCreationTime;
  const DWORD code = makeHiddenFile(directory, target.substr(slash + 1), L"", GENERIC_WRITE,
                                    FILE_ATTRIBUTE_HIDDEN, made.file, made.hiddenPath);
  if (code != ERROR_SUCCESS)
    return closedToNewFiles(code) ? notReplaceable() : refuse(code);
  auto replacement = std::make_unique<Win32Replacement>(std::move(made), original);
  const HANDLE file = handleOf(replacement->file());
  if (length != 0) {
    DWORD reserved = reserve(file, 0, length);
    if (reserved == ERROR_SUCCESS && !moveTo(file, 0))
      reserved = GetLastError();
    if (reserved != ERROR_SUCCESS)
      return refuse(reserved);
  }
  return {std::move(replacement), {}};
}

}  // namespace linesort::platform::win32
