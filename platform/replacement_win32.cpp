#include "platform/replacement_win32.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/long_path.h"
#include "platform/path_win32.h"
#include "platform/random_name.h"
#include "platform/replacement_verdicts.h"

namespace linesort::platform::win32 {
namespace {

// ---- Interruptions ----------------------------------------------------------

SRWLOCK interruptionLock = SRWLOCK_INIT;
int holds = 0;             // guarded by interruptionLock
bool interrupted = false;  // guarded by interruptionLock
// Signalled while nothing is held.
HANDLE released = nullptr;

// Runs on a thread of its own, which the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const bool keyboard = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  AcquireSRWLockExclusive(&interruptionLock);
  if (holds == 0) {
    // Ended with the lock held, so that no hold can begin meanwhile. Wine's
    // own handler would end the process with status 0, as if it had
    // succeeded.
    if (keyboard)
      ExitProcess(STATUS_CONTROL_C_EXIT);
    ReleaseSRWLockExclusive(&interruptionLock);
    return FALSE;
  }
  interrupted = true;
  ReleaseSRWLockExclusive(&interruptionLock);
  // The last release ends the process.
  if (keyboard)
    return TRUE;
  // The console closes or the session ends: the system ends the process as
  // soon as this returns, or when it tires of waiting, so it returns only
  // once the file is whole.
  WaitForSingleObject(released, INFINITE);
  return FALSE;
}

// Holds interruptions while a name is made or removed together with the
// record of it, so that no interruption falls between the two.
class HeldInterruptions {
 public:
  HeldInterruptions() { holdInterruptions(); }
  ~HeldInterruptions() { releaseInterruptions(); }
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;
};

// ---- Names ------------------------------------------------------------------

// The file that `handle` has open, by its full path after every link, in
// the \\?\ form; empty where the system cannot name it. The buffer takes
// the longest path there is: Wine's answer to one too small does not say
// how large it must be.
std::wstring finalPathOf(HANDLE handle) {
  std::wstring path(32768, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
  if (length == 0 || length >= path.size())
    return {};
  path.resize(length);
  return path;
}

// The full path of `name` as given, without following any link: absolute,
// as Wine's ReplaceFileW refuses relative paths, and in the \\?\ form when
// it is too long for the classic limit.
std::wstring namedPathOf(const std::string& name) {
  const std::u16string full = portableUnits(fullPath(wide(name)));
  return wideUnits(longPathForm(full, full));
}

// The directory part of a full path; a drive's root keeps its backslash, as
// "C:" alone would name the drive's current directory.
std::wstring directoryPart(const std::wstring& path, std::size_t slash) {
  std::wstring directory = path.substr(0, slash);
  if (!directory.empty() && directory.back() == L':')
    directory += L'\\';
  return directory;
}

// At most `limit` UTF-16 units of `name`, never half a surrogate pair.
std::wstring cut(const std::wstring& name, std::size_t limit) {
  if (name.size() <= limit)
    return name;
  const wchar_t last = name[limit - 1];
  return name.substr(0, last >= 0xD800 && last <= 0xDBFF ? limit - 1 : limit);
}

// Whether an error in making a new file beside the old one means that no
// new file can go there, rather than that the device is short of room.
bool closedToNewFiles(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT ||
         code == ERROR_NETWORK_ACCESS_DENIED;
}

bool markForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// Makes the new file in `directory` under a hidden name that says whose
// it is: ".NAME.linesort-" and eight hexadecimal digits, the file's name cut
// so that the whole stays a valid name. It is marked for deletion at once,
// so the system removes it when the handle closes, however the process
// ends, until the commit takes the mark away.
DWORD makeHiddenFile(const std::wstring& directory, const std::wstring& name,
                     Replacement& replacement) {
  const bool separated = directory.back() == L'\\';
  const std::wstring stem =
      directory + (separated ? L"." : L"\\.") + cut(name, 200) + L".linesort-";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string path = bytes(stem + wide(randomSuffix()));
    const HeldInterruptions held;
    const HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
        continue;
      return code;
    }
    if (!markForDeletion(file, true)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      DeleteFileW(systemPath(path).c_str());
      return code;
    }
    replacement.file = file;
    replacement.hiddenPath = path;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_EXISTS;
}

void removeHiddenName(Replacement& replacement) {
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
bool takeOverAttributes(const Replacement& replacement) {
  FILE_BASIC_INFO basic = {};
  basic.CreationTime.LowPart = replacement.created.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(replacement.created.dwHighDateTime);
  basic.FileAttributes = replacement.attributes & kCopiedAttributes;
  if (basic.FileAttributes == 0)
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(replacement.file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// What `path` names itself, a link rather than what it points to, opened
// for `access` and sharing everything.
HANDLE openNameItself(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
DWORD readyToReplace(const Replacement& replacement) {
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
SystemError moveIntoPlace(Replacement& replacement, DWORD replaceCode) {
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
SystemError publish(Replacement& replacement) {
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

// Whether a failed flush of a directory only says that this cannot be done
// here: not every file system flushes directories, or lets them be opened
// for it.
bool cannotFlushDirectories(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_HANDLE;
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

bool stillInPlace(const Replacement& replacement) {
  return nameHolds(systemPath(replacement.target), replacement.identity);
}

std::string randomSuffix() {
  static std::uint64_t state = [] {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) ^
           (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
  }();
  return randomNameSuffix(state);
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
  if (!moveTo(file, size))
    return GetLastError();
  static const char zeros[65536] = {};
  for (std::uint64_t at = size; at < length;) {
    const std::uint64_t left = length - at;
    const DWORD step = static_cast<DWORD>(left < sizeof zeros ? left : sizeof zeros);
    DWORD written = 0;
    if (WriteFile(file, zeros, step, &written, nullptr) == 0)
      return GetLastError();
    if (written == 0)
      return ERROR_DISK_FULL;
    at += written;
  }
  return ERROR_SUCCESS;
}

ReplacementResult createReplacement(HANDLE original, const std::string& path,
                                    std::uint64_t length) {
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(original, &information) == 0)
    return refuse(GetLastError());
  const FileIdentity identity = identityOf(original);
  // Other names of the file would keep the old content. A read-only file
  // is not to be written, and the rewrite in place says so in the
  // system's own words.
  if (information.nNumberOfLinks > 1 ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return notReplaceable();
  // The file itself after every link: a link stays a link, and the file it
  // points to is replaced. Where the system cannot name the file (Wine
  // cannot from 260 units on), the name it was given by serves, as long
  // as that name is the file itself rather than a link to it; else the file
  // is rewritten in place.
  std::wstring target = finalPathOf(original);
  if (target.empty()) {
    target = namedPathOf(path);
    if (!nameHolds(target, identity))
      return notReplaceable();
  }
  const std::size_t slash = target.rfind(L'\\');
  if (!identity.known || slash == std::wstring::npos)
    return notReplaceable();
  const std::wstring directory = directoryPart(target, slash);

  ReplacementResult result;
  Replacement& replacement = result.replacement;
  replacement.original = original;
  replacement.identity = identity;
  replacement.target = bytes(target);
  replacement.directory = bytes(directory);
  replacement.attributes = information.dwFileAttributes;
  replacement.created = information.ftCreationTime;
  const DWORD made = makeHiddenFile(directory, target.substr(slash + 1), replacement);
  if (made != ERROR_SUCCESS)
    return closedToNewFiles(made) ? notReplaceable() : refuse(made);
  if (length != 0) {
    DWORD reserved = reserve(replacement.file, 0, length);
    if (reserved == ERROR_SUCCESS && !moveTo(replacement.file, 0))
      reserved = GetLastError();
    if (reserved != ERROR_SUCCESS) {
      (void)releaseReplacement(replacement);
      return refuse(reserved);
    }
  }
  return result;
}

SystemError commitReplacement(Replacement& replacement) {
  if (replacement.committed)
    return {};
  const HeldInterruptions held;
  const SystemError result = publish(replacement);
  // Nothing of a failed commit remains once interruptions are let through.
  if (result.failed())
    (void)releaseReplacement(replacement);
  return result;
}

SystemError flushDirectory(const Replacement& replacement) {
  // Flushing needs write access; for a directory that is the right to add
  // files, which the making of the replacement has shown.
  const HANDLE directory =
      CreateFileW(systemPath(replacement.directory).c_str(), FILE_WRITE_DATA, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD code = ERROR_SUCCESS;
  if (directory == INVALID_HANDLE_VALUE) {
    code = GetLastError();
  } else {
    if (FlushFileBuffers(directory) == 0)
      code = GetLastError();
    CloseHandle(directory);
  }
  if (code == ERROR_SUCCESS)
    return {};
  if (cannotFlushDirectories(code))
    return {SystemError::Kind::NotSupported, code};
  return SystemError::other(code);
}

SystemError releaseReplacement(Replacement& replacement) {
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

void handleInterruptions() {
  if (released != nullptr)
    return;
  released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void holdInterruptions() {
  AcquireSRWLockExclusive(&interruptionLock);
  if (holds++ == 0 && released != nullptr)
    ResetEvent(released);
  ReleaseSRWLockExclusive(&interruptionLock);
}

void releaseInterruptions() {
  AcquireSRWLockExclusive(&interruptionLock);
  const bool last = --holds == 0;
  const bool end = last && interrupted;
  if (last && released != nullptr)
    SetEvent(released);
  ReleaseSRWLockExclusive(&interruptionLock);
  // An interruption that came meanwhile ends the process now, with the
  // file whole.
  if (end)
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace linesort::platform::win32
