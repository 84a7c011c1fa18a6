// The System of Windows: files, scratch files and replacements. The
// standard streams, the reason texts, the paths and the memory figures it
// hands out have files of their own beside this one.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console_win32.h"
#include "platform/memory_win32.h"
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

bool cutAt(HANDLE handle, std::uint64_t position) {
  return win32::moveTo(handle, position) && SetEndOfFile(handle) != 0;
}

// Secures room for `length` bytes in a file to be rewritten from its first
// byte, and goes there; returns ERROR_SUCCESS or the error code.
DWORD prepareRewrite(HANDLE handle, std::uint64_t length) {
  LARGE_INTEGER size;
  if (GetFileSizeEx(handle, &size) == 0)
    return GetLastError();
  const auto before = static_cast<std::uint64_t>(size.QuadPart);
  if (length > before) {
    const DWORD reserved = win32::reserve(handle, before, length);
    if (reserved != ERROR_SUCCESS) {
      // Give back what the zeros added; the old content is untouched.
      (void)cutAt(handle, before);
      return reserved;
    }
  }
  return win32::moveTo(handle, 0) ? ERROR_SUCCESS : GetLastError();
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
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string path = win32::inDirectory(directory, ".linesort-" + win32::randomSuffix());
    const HANDLE file = CreateFileW(
        win32::systemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE)
      return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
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
    if (handle != INVALID_HANDLE_VALUE) {
      reading_[fileOf(handle).value] = win32::identityOf(handle);
      return {fileOf(handle), {}};
    }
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

  // Files by their number on their volume, named pipes by their name;
  // anything else cannot be told. That is a character device such as NUL,
  // the console or a serial port (Windows shows them without an identity):
  // reading one to its end and then writing to it neither hangs nor loses
  // lines.
  bool sameFile(FileHandle input, const std::string& outputPath) override {
    const std::wstring output = win32::systemPath(outputPath);
    if (const std::optional<std::wstring> pipe = win32::pipeNamedBy(output))
      return win32::isPipeNamed(handleOf(input), *pipe);
    const win32::FileIdentity opened = win32::identityOf(handleOf(input));
    if (!opened.known)
      return false;
    // No access asked: this needs no rights to the file and never conflicts
    // with other openers.
    const HANDLE named = openHandle(output, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (named == INVALID_HANDLE_VALUE)
      return false;
    const win32::FileIdentity other = win32::identityOf(named);
    CloseHandle(named);
    return other == opened;
  }

  // The name is looked up again here; Windows holds no directory for it.
  SystemError checkName(FileHandle input, const std::string& outputPath) override {
    return sameFile(input, outputPath) ? SystemError{} : SystemError{SystemError::Kind::Changed, 0};
  }

  FileStateResult fileState(FileHandle file) override {
    const HANDLE handle = handleOf(file);
    FileState state;
    switch (GetFileType(handle)) {
      case FILE_TYPE_PIPE:
        state.kind = FileKind::Pipe;
        return {state, {}};
      case FILE_TYPE_CHAR:
        state.kind = FileKind::Device;
        return {state, {}};
      case FILE_TYPE_DISK:
        break;
      case FILE_TYPE_UNKNOWN:
        // Also what a failure answers.
        if (const DWORD code = GetLastError(); code != NO_ERROR)
          return {state, errorFrom(code)};
        return {state, {}};
      default:
        return {state, {}};
    }
    FILE_BASIC_INFO basic = {};
    FILE_STANDARD_INFO standard = {};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0 ||
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0)
      return {state, errorFrom(GetLastError())};
    state.kind = standard.Directory != 0 ? FileKind::Directory : FileKind::Regular;
    state.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    // In units of 100 ns. The change time moves with every write and with
    // every setting of the other times, so bytes replaced by others of the
    // same size stay visible even when the writer puts the old
    // modification time back, as copying and archiving tools do. Only a
    // file system that keeps no change time (FAT) falls back to the
    // modification time. The size shows another process's appending at
    // once; the times may lag behind it.
    state.modified = basic.LastWriteTime.QuadPart;
    state.changed =
        basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime.QuadPart : basic.LastWriteTime.QuadPart;
    if (const win32::FileIdentity identity = win32::identityOf(handle); identity.known) {
      state.volume = identity.id.VolumeSerialNumber;
      // The low half: NTFS numbers its files within 64 bits.
      std::memcpy(&state.fileId, identity.id.FileId.Identifier, sizeof state.fileId);
    }
    // Once a replacement is under way, the name it is to take must still
    // hold this file: another program may have saved its own file there.
    for (const auto& [value, replacement] : replacements_) {
      if (replacement.original == handle && !replacement.committed &&
          !win32::stillInPlace(replacement))
        return {state, errorFrom(win32::kNameTakenOver)};
    }
    return {state, {}};
  }

  // The file is found by its handle, not by `path`: the handle is the file
  // itself, whatever links the path went through. `path` serves only where
  // the system cannot name the file, and only while it names that file.
  ReplacementResult createReplacement(FileHandle original, const std::string& path,
                                      std::uint64_t length) override {
    win32::ReplacementResult made = win32::createReplacement(handleOf(original), path, length);
    if (made.error.failed() || !made.replaceable)
      return {{}, made.error, made.replaceable};
    const FileHandle file = fileOf(made.replacement.file);
    replacements_[file.value] = std::move(made.replacement);
    return {file, {}};
  }

  // The commit closes the replacement's handle. Its record stays under the
  // old value until the run closes it, which then does nothing more: the
  // run closes no other file in between, so none can be taken for it
  // should the system hand the value out again.
  SystemError commitReplacement(FileHandle replacement) override {
    const auto found = replacements_.find(replacement.value);
    if (found == replacements_.end())
      return errorFrom(ERROR_INVALID_HANDLE);
    return win32::commitReplacement(found->second);
  }

  std::string keptReplacement(FileHandle replacement) override {
    const auto found = replacements_.find(replacement.value);
    if (found == replacements_.end() || !found->second.kept)
      return {};
    return win32::shownPath(found->second.hiddenPath);
  }

  SystemError flushDirectory(FileHandle replacement) override {
    const auto found = replacements_.find(replacement.value);
    if (found == replacements_.end())
      return errorFrom(ERROR_INVALID_HANDLE);
    return win32::flushDirectory(found->second);
  }

  void discardReplacement(FileHandle file) override { (void)close(file); }

  // Ctrl+C and Ctrl+Break wait from the open until the file is closed: the
  // rewrite cannot be undone, so it is not cut short, and neither is the
  // reservation, which may add zeros that must be taken away again.
  //
  // Only a file that is open for reading is rewritten: the name may hold
  // another file by now (an editor's save), which is not to be touched.
  OpenResult openForRewriting(FileHandle, const std::string& path, std::uint64_t length) override {
    const HANDLE handle =
        openHandle(win32::systemPath(path), GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE)
      return {{}, errorFrom(GetLastError())};
    const win32::FileIdentity opened = win32::identityOf(handle);
    if (std::none_of(reading_.begin(), reading_.end(),
                     [&](const auto& input) { return input.second == opened; })) {
      CloseHandle(handle);
      return {{}, errorFrom(win32::kNameTakenOver)};
    }
    win32::holdInterruptions();
    if (const DWORD code = prepareRewrite(handle, length); code != ERROR_SUCCESS) {
      CloseHandle(handle);
      win32::releaseInterruptions();
      return {{}, errorFrom(code)};
    }
    rewriting_ = handle;
    return {fileOf(handle), {}};
  }

  SystemError truncateAtPosition(FileHandle file) override {
    // SetEndOfFile cuts the file at its current position.
    if (SetEndOfFile(handleOf(file)) != 0)
      return {};
    return errorFrom(GetLastError());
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
    if (const auto found = replacements_.find(file.value); found != replacements_.end()) {
      const SystemError released = win32::releaseReplacement(found->second);
      replacements_.erase(found);
      return released;
    }
    const HANDLE handle = handleOf(file);
    const bool closed = CloseHandle(handle) != 0;
    const DWORD code = GetLastError();
    reading_.erase(file.value);
    if (handle == rewriting_) {
      rewriting_ = nullptr;
      win32::releaseInterruptions();
    }
    if (closed)
      return {};
    return errorFrom(code);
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

 private:
  std::map<std::intptr_t, win32::Replacement> replacements_;
  // The files open for reading, by their identity.
  std::map<std::intptr_t, win32::FileIdentity> reading_;
  HANDLE rewriting_ = nullptr;
};

}  // namespace

System& hostSystem() {
  static Win32System system;
  return system;
}

}  // namespace linesort::platform
