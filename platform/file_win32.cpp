// The System of Windows: files, scratch files and the protocol's objects.
// The standard streams, the reason texts, the paths, the memory figures,
// the places and the replacements it hands out have files of their own
// beside this one.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console_win32.h"
#include "platform/memory_win32.h"
#include "platform/own_files.h"
#include "platform/path_win32.h"
#include "platform/reason_win32.h"
#include "platform/replacement_win32.h"
#include "platform/system.h"
#include "platform/win32.h"

namespace linesort::platform {
namespace {

HANDLE handleOf(FileHandle file) {
  return reinterpret_cast<HANDLE>(file.value);
}

FileHandle fileOf(HANDLE handle) {
  return {reinterpret_cast<std::intptr_t>(handle)};
}

// The system's own text serves every code, memory included: running out of
// it inside the process is reported by the core, not here.
// A name that no longer holds the file that was read is the core's own
// verdict; every other code keeps the system's text.
SystemError errorFrom(DWORD code) {
  if (code == win32::kNameTakenOver)
    return {SystemError::Kind::Changed, code};
  return SystemError::other(code);
}

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isDirectory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileInformationByHandle(handle, &information) != 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HANDLE openHandle(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return CreateFileW(path.c_str(), access, win32::kShareAll, nullptr, disposition, flags, nullptr);
}

// Closes a file that could not be made ready and reports why.
OpenResult giveUp(HANDLE handle, DWORD code) {
  CloseHandle(handle);
  return {{}, errorFrom(code)};
}

// Errors that say a directory takes no new files (or is not there), so
// that the scratch files go elsewhere, rather than that it is short of room.
bool closedToScratchFiles(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT ||
         code == ERROR_NETWORK_ACCESS_DENIED || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_DIRECTORY;
}

// A scratch file in `directory`, which nobody else may open and which the
// system removes when its handle closes, however the process ends. Its data
// is kept in memory where there is room, as it need never reach the device.
HANDLE makeScratchFile(const std::string& directory, DWORD& error) {
  HANDLE file = INVALID_HANDLE_VALUE;
  (void)withFreshNames(win32::nameState(), [&](const std::string& digits) {
    const std::string path = win32::inDirectory(directory, std::string(kOwnNameMarker) + digits);
    file = CreateFileW(
        win32::systemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE)
      return NameAttempt::Made;
    error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NameAttempt::Taken
                                                                       : NameAttempt::Failed;
  });
  return file;
}

TemporaryResult scratchFileIn(const std::string& directory) {
  DWORD error = ERROR_SUCCESS;
  const HANDLE file = makeScratchFile(directory, error);
  if (file == INVALID_HANDLE_VALUE)
    return {{}, errorFrom(error), directory};
  return {fileOf(file), {}, directory};
}

class Win32System final : public System {
 public:
  Win32System() { win32::handleInterruptions(); }

  OpenResult openForReading(const std::string& path) override {
    const std::wstring name = win32::systemPath(path);
    HANDLE handle = openHandle(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle != INVALID_HANDLE_VALUE)
      return {fileOf(handle), {}};
    const DWORD code = GetLastError();
    // A directory opens only as a directory handle. It is let through, as on
    // other systems, and its first read reports what it is.
    if (code == ERROR_ACCESS_DENIED && isDirectory(name)) {
      handle = openHandle(name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
      if (handle != INVALID_HANDLE_VALUE)
        return {fileOf(handle), {}};
    }
    return {{}, errorFrom(code)};
  }

  OpenResult createForWriting(const std::string& path) override {
    const std::wstring name = win32::systemPath(path);
    // OPEN_ALWAYS and a cut, rather than CREATE_ALWAYS, keep an existing
    // file's attributes and streams and do not refuse a hidden file, just as
    // truncating does elsewhere. FILE_ATTRIBUTE_NORMAL: a new file is not
    // read-only.
    const HANDLE handle = openHandle(name, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_ACCESS_DENIED && isDirectory(name))
        return {{}, {SystemError::Kind::IsDirectory, code}};
      return {{}, errorFrom(code)};
    }
    // Only an existing disk file has anything to cut; a device such as NUL
    // cannot be cut at all.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed && GetFileType(handle) == FILE_TYPE_DISK && SetEndOfFile(handle) == 0)
      return giveUp(handle, GetLastError());
    return {fileOf(handle), {}};
  }

  PlaceResult resolve(const std::string& path) override { return win32::resolve(path); }

  // One byte far past any data: Windows' locks keep other openers from the
  // bytes they cover, and nobody reads or writes there.
  LockOutcome lock(FileHandle file, bool exclusive) override {
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0xFFFFFFFF;
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(handleOf(file), flags, 0, 1, 0, &at) != 0)
      return LockOutcome::Locked;
    return GetLastError() == ERROR_LOCK_VIOLATION ? LockOutcome::Busy : LockOutcome::NotKept;
  }

  // Windows' own kind of lease is not taken: the change time is checked
  // as late as the commit allows.
  void takeLease(FileHandle) override {}

  FileStateResult fileState(FileHandle file) override {
    FileStateResult state = win32::stateOf(handleOf(file));
    if (state.error.failed())
      state.error = errorFrom(static_cast<DWORD>(state.error.code));
    return state;
  }

  ReplacementResult createReplacement(const Original& original, std::uint64_t length,
                                      bool shared) override {
    return win32::createReplacement(original, length, shared);
  }

  CopyResult createCopy(const Original& original, std::uint64_t length) override {
    return win32::createCopy(original, length);
  }

  OpenResult openForRewriting(const Original& original, std::uint64_t length) override {
    return win32::openForRewriting(original, length);
  }

  void holdInterruptions() override { platform::holdInterruptions(); }
  void releaseInterruptions() override { platform::releaseInterruptions(); }

  // SetEndOfFile cuts the file at its position, which is put back.
  SystemError truncate(FileHandle file, std::uint64_t size) override {
    const HANDLE handle = handleOf(file);
    LARGE_INTEGER position;
    const LARGE_INTEGER here = {};
    if (SetFilePointerEx(handle, here, &position, FILE_CURRENT) == 0 ||
        !win32::moveTo(handle, size) || SetEndOfFile(handle) == 0 ||
        SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) == 0)
      return errorFrom(GetLastError());
    return {};
  }

  TemporaryResult createTemporary(const std::string& outputPath) override {
    // A device or a pipe has no directory of files beside it.
    if (!win32::isDeviceOrPipe(outputPath)) {
      const TemporaryResult beside = scratchFileIn(win32::directoryOf(outputPath));
      if (!beside.error.failed() || !closedToScratchFiles(static_cast<DWORD>(beside.error.code)))
        return beside;
    }
    const std::string directory = win32::temporaryDirectory();
    if (directory.empty())
      return {{}, errorFrom(GetLastError()), "%TEMP%"};
    return scratchFileIn(directory);
  }

  TemporaryResult createTemporaryInSystemDirectory() override {
    const std::string directory = win32::temporaryDirectory();
    if (directory.empty())
      return {{}, errorFrom(GetLastError()), "%TEMP%"};
    return scratchFileIn(directory);
  }

  bool isDiskFull(SystemError error) override {
    // ERROR_DISK_QUOTA_EXCEEDED, which not every SDK's headers name.
    constexpr std::int64_t kDiskQuotaExceeded = 1295;
    return error.kind == SystemError::Kind::Other &&
           (error.code == ERROR_DISK_FULL || error.code == ERROR_HANDLE_DISK_FULL ||
            error.code == kDiskQuotaExceeded);
  }

  // A read at an offset moves the position of a handle opened for plain
  // reads and writes, so the position is put back afterwards.
  ReadResult readAt(FileHandle file, std::uint64_t offset, std::span<char> room) override {
    const HANDLE handle = handleOf(file);
    LARGE_INTEGER position;
    const LARGE_INTEGER here = {};
    if (SetFilePointerEx(handle, here, &position, FILE_CURRENT) == 0)
      return {0, errorFrom(GetLastError())};
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    ReadResult result;
    if (ReadFile(handle, room.data(), win32::requestSize(room.size()), &got, &at) != 0)
      result.bytes = got;
    else if (const DWORD code = GetLastError(); code != ERROR_HANDLE_EOF)
      result.error = errorFrom(code);
    if (SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) == 0 && !result.error.failed())
      return {0, errorFrom(GetLastError())};
    return result;
  }

  ReadResult read(FileHandle file, std::span<char> room) override {
    const HANDLE handle = handleOf(file);
    DWORD got = 0;
    if (ReadFile(handle, room.data(), win32::requestSize(room.size()), &got, nullptr) != 0)
      return {got, {}};
    const DWORD code = GetLastError();
    // The writer of a pipe went away: that is the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
      return {0, {}};
    if (isDirectory(handle))
      return {0, {SystemError::Kind::IsDirectory, code}};
    return {0, errorFrom(code)};
  }

  WriteResult writeSome(FileHandle file, std::span<const char> bytes) override {
    DWORD written = 0;
    if (WriteFile(handleOf(file), bytes.data(), win32::requestSize(bytes.size()), &written,
                  nullptr) == 0)
      return {written, errorFrom(GetLastError())};
    // Success that took nothing means no room is left.
    if (written == 0)
      return {0, errorFrom(ERROR_DISK_FULL)};
    return {written, {}};
  }

  SystemError flush(FileHandle file) override {
    const HANDLE handle = handleOf(file);
    // A console, the NUL device or a pipe holds nothing that could be lost;
    // flushing a pipe would even wait for its reader.
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE)
      return {SystemError::Kind::NotSupported, 0};
    if (FlushFileBuffers(handle) != 0)
      return {};
    const DWORD code = GetLastError();
    // How devices that cannot be flushed say so.
    if (code == ERROR_INVALID_HANDLE || code == ERROR_INVALID_FUNCTION ||
        code == ERROR_INVALID_PARAMETER)
      return {SystemError::Kind::NotSupported, code};
    return errorFrom(code);
  }

  SystemError close(FileHandle file) override {
    if (CloseHandle(handleOf(file)) != 0)
      return {};
    return errorFrom(GetLastError());
  }

  std::string reasonText(SystemError error) override {
    return win32::reasonText(static_cast<DWORD>(error.code));
  }

  LocalTime localTime() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
  }

  MemoryFigures memoryFigures() override { return win32::memoryFigures(); }

  void writeStandardOutput(std::string_view bytes) override {
    win32::writeStandardStream(STD_OUTPUT_HANDLE, bytes);
  }
  void writeStandardError(std::string_view bytes) override {
    win32::writeStandardStream(STD_ERROR_HANDLE, bytes);
  }

  bool standardErrorIsTerminal() override { return win32::isConsoleStream(STD_ERROR_HANDLE); }

  std::uint64_t steadyMilliseconds() override { return GetTickCount64(); }
};

}  // namespace

System& hostSystem() {
  static Win32System system;
  return system;
}

}  // namespace linesort::platform
