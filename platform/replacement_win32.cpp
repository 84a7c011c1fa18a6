#include "platform/replacement_win32.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/long_path.h"
#include "platform/own_files.h"
#include "platform/path_win32.h"
#include "platform/replacement.h"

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
  // Set once the hidden name is no longer ours (the file has the name, or
  // holds the only copy of the lines under the hidden one): it is never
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

// The system calls for a new file that takes the name; the protocol that
// orders them is platform/replacement.cpp's.
//
// ReplaceFileW opens the replacement itself, and Wine's refuses while any
// other handle is open on it, whatever that handle shares; Windows does not
// say which sharing it needs. So the replacement is closed when it is
// named, which takes the mark for deletion away beforehand. The target may
// stay open: the run still holds it open for reading, sharing reading,
// writing and deletion, which both Windows' ReplaceFileW (it opens the
// target sharing all three) and Wine's accept.
class Win32Steps final : public ReplacementSteps {
 public:
  explicit Win32Steps(const Original& original)
      : original_(duplicate(handleOf(original.file))), target_(placeOf(original).path) {}
  ~Win32Steps() override {
    (void)closeNewFile();
    removeHiddenName();
    if (original_ != INVALID_HANDLE_VALUE)
      CloseHandle(original_);
  }

  Creation check(std::uint64_t /*length*/, bool shared) override {
    if (shared)
      return {{SystemError::Kind::NotSupported, ERROR_NOT_SUPPORTED}};
    BY_HANDLE_FILE_INFORMATION information;
    if (original_ == INVALID_HANDLE_VALUE ||
        GetFileInformationByHandle(original_, &information) == 0)
      return refused(GetLastError());
    const FileIdentity identity = identityOf(original_);
    // Other names of the file would keep the old content. A read-only file
    // is not to be written, and the rewrite in place says so in the
    // system's own words.
    if (information.nNumberOfLinks > 1 ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
      return Creation::declined();
    // The file itself after every link, as the place found it: a link
    // stays a link, and the file it points to is replaced. A name that no
    // longer holds the file read is someone else's doing.
    if (!identity.known)
      return Creation::declined();
    if (!nameHolds(target_, identity))
      return {kChanged};
    slash_ = target_.rfind(L'\\');
    if (slash_ == std::wstring::npos)
      return Creation::declined();
    made_.identity = identity;
    made_.target = bytes(target_);
    made_.directory = bytes(directoryPart(target_, slash_));
    made_.attributes = information.dwFileAttributes;
    made_.created = information.ftCreationTime;
    return {};
  }

  Creation make(bool /*shared*/) override {
    const DWORD code =
        makeHiddenFile(directoryPart(target_, slash_), target_.substr(slash_ + 1), L"",
                       GENERIC_WRITE, FILE_ATTRIBUTE_HIDDEN, made_.file, made_.hiddenPath);
    if (code == ERROR_SUCCESS)
      return {};
    return closedToNewFiles(code) ? Creation::declined() : refused(code);
  }

  // The new file stays hidden until it is named, which gives it the old
  // file's attributes then.
  Creation takeOver() override { return {}; }

  SystemError reserve(std::uint64_t length) override {
    if (length == 0)
      return {};
    DWORD reserved = win32::reserve(made_.file, 0, length);
    if (reserved == ERROR_SUCCESS && !moveTo(made_.file, 0))
      reserved = GetLastError();
    return reserved == ERROR_SUCCESS ? SystemError{} : SystemError::other(reserved);
  }

  FileHandle newFile() const override { return {reinterpret_cast<std::intptr_t>(made_.file)}; }
  const std::string& sharedPath() const override { return shared_; }

  FileStateResult originalState() override { return stateOf(original_); }
  FileStateResult nameState() override { return stateOfName(made_.target); }
  FileStateResult hiddenState() override { return stateOfName(made_.hiddenPath); }
  // No lease is taken here.
  bool leaseBroken() override { return false; }
  void releaseLease() override {}

  SystemError nameNewFile() override {
    if (made_.named)
      return {};
    if (!takeOverAttributes(made_) || !markForDeletion(made_.file, false))
      return SystemError::other(GetLastError());
    made_.named = true;
    return closeNewFile();
  }

  // Windows cannot exchange two names.
  PlacingResult exchange() override {
    return {Placing::CannotExchange, SystemError::other(ERROR_NOT_SUPPORTED)};
  }
  SystemError exchangeBack() override { return SystemError::other(ERROR_NOT_SUPPORTED); }

  // Windows cannot replace a name on condition that it holds a given file,
  // so the name is checked again right before each attempt: a file that
  // someone else put there (an editor's save, a log rotation) stays.
  PlacingResult replace() override {
    const std::wstring target = systemPath(made_.target);
    const std::wstring hidden = systemPath(made_.hiddenPath);
    const DWORD code =
        tryRepeatedly([&] { return readyToReplace(made_); },
                      [&] { return commitCalls().replaceFile(target.c_str(), hidden.c_str()); });
    if (code == ERROR_SUCCESS)
      return {Placing::Replaced, {}};
    // The documented outcome of these when no backup is asked for: the old
    // file's name was taken away, and the new file is still under its own.
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
      return {Placing::OldFileGone, SystemError::other(code)};
    if (code == kNameTakenOver)
      return {Placing::Changed, kChanged};
    return {Placing::Failed, SystemError::other(code)};
  }

  SystemError moveToFreeName() override {
    const std::wstring hidden = systemPath(made_.hiddenPath);
    const std::wstring target = systemPath(made_.target);
    const DWORD moved =
        tryRepeatedly([] { return static_cast<DWORD>(ERROR_SUCCESS); },
                      [&] { return commitCalls().moveFile(hidden.c_str(), target.c_str()); });
    return moved == ERROR_SUCCESS ? SystemError{} : SystemError::other(moved);
  }

  void removeHiddenName() override {
    if (!made_.named || made_.kept)
      return;
    const HeldInterruptions held;
    if (DeleteFileW(systemPath(made_.hiddenPath).c_str()) != 0)
      made_.named = false;
  }

  void forgetHiddenName() override { made_.kept = true; }
  std::string hiddenPath() const override { return shownPath(made_.hiddenPath); }

  SystemError flushDirectory() override { return win32::flushDirectory(made_.directory); }

  // A file still marked for deletion goes with its handle.
  SystemError closeNewFile() override {
    if (made_.file == INVALID_HANDLE_VALUE)
      return {};
    const HANDLE file = made_.file;
    made_.file = INVALID_HANDLE_VALUE;
    return CloseHandle(file) != 0 ? SystemError{} : SystemError::other(GetLastError());
  }

 private:
  static FileStateResult stateOfName(const std::string& path) {
    const HANDLE named = openNameItself(systemPath(path), FILE_READ_ATTRIBUTES);
    if (named == INVALID_HANDLE_VALUE)
      return {{}, SystemError::other(GetLastError())};
    FileStateResult state = stateOf(named);
    CloseHandle(named);
    return state;
  }

  static Creation refused(DWORD code) { return {SystemError::other(code)}; }

  Pending made_;
  HANDLE original_;
  // The file's full path, as the place found it.
  const std::wstring target_;
  std::size_t slash_ = std::wstring::npos;
  std::string shared_;
};

}  // namespace

ReplacementResult createReplacement(const Original& original, std::uint64_t length, bool shared) {
  return makeReplacement(std::make_unique<Win32Steps>(original), original.opened, length, shared);
}

}  // namespace linesort::platform::win32
