// What the replacement and the rewrite's copy of Windows share: files of
// our own beside another, under fresh hidden names and marked for
// deletion, and the flush of the directory that holds them. Windows only.
#include <string>

#include "platform/own_files.h"
#include "platform/path_win32.h"
#include "platform/replacement_win32.h"

namespace linesort::platform::win32 {
namespace {

// At most `limit` UTF-16 units of `name`, never half a surrogate pair.
std::wstring cut(const std::wstring& name, std::size_t limit) {
  if (name.size() <= limit)
    return name;
  const wchar_t last = name[limit - 1];
  return name.substr(0, last >= 0xD800 && last <= 0xDBFF ? limit - 1 : limit);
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

// The directory part of a full path; a drive's root keeps its backslash, as
// "C:" alone would name the drive's current directory.
std::wstring directoryPart(const std::wstring& path, std::size_t slash) {
  std::wstring directory = path.substr(0, slash);
  if (!directory.empty() && directory.back() == L':')
    directory += L'\\';
  return directory;
}

bool markForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// Makes a file of ours in `directory` under a hidden name that says whose
// it is: ".NAME.linesort-", `kind` and eight hexadecimal digits, the file's
// name cut so that the whole stays a valid name. It is marked for deletion
// at once, so the system removes it when the handle closes, however the
// process ends, until the mark is taken away.
DWORD makeHiddenFile(const std::wstring& directory, const std::wstring& name,
                     const std::wstring& kind, DWORD access, DWORD attributes, HANDLE& made,
                     std::string& madePath) {
  const bool separated = directory.back() == L'\\';
  const std::wstring stem = directory + (separated ? L"." : L"\\.") + cut(name, 200) +
                            wide(std::string(kOwnNameMarker)) + kind;
  DWORD code = ERROR_FILE_EXISTS;
  (void)withFreshNames(nameState(), [&](const std::string& digits) {
    const std::string path = bytes(stem + wide(digits));
    const HeldInterruptions held;
    const HANDLE file = CreateFileW(systemPath(path).c_str(), access | DELETE, 0, nullptr,
                                    CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      code = GetLastError();
      return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? NameAttempt::Taken
                                                                       : NameAttempt::Failed;
    }
    if (!markForDeletion(file, true)) {
      code = GetLastError();
      CloseHandle(file);
      DeleteFileW(systemPath(path).c_str());
      return NameAttempt::Failed;
    }
    made = file;
    madePath = path;
    code = ERROR_SUCCESS;
    return NameAttempt::Made;
  });
  return code;
}

SystemError flushDirectory(const std::string& directoryPath) {
  // Flushing needs write access; for a directory that is the right to add
  // files, which the making of the replacement has shown.
  const HANDLE directory =
      CreateFileW(systemPath(directoryPath).c_str(), FILE_WRITE_DATA, kShareAll, nullptr,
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

}  // namespace linesort::platform::win32
