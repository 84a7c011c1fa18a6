// Resolving a path once, and what tells one state of a file from another.
// Windows only.
#include <cstring>
#include <string>

#include "platform/long_path.h"
#include "platform/path_win32.h"
#include "platform/replacement_win32.h"
#include "platform/wide_text.h"

namespace linesort::platform::win32 {
namespace {

// The full path of `name` as given, without following any link: absolute,
// as Wine's ReplaceFileW refuses relative paths, and in the \\?\ form when
// it is too long for the classic limit.
std::wstring namedPathOf(const std::string& name) {
  const std::u16string full = portableUnits(fullPath(wide(name)));
  return wideUnits(longPathForm(full, full));
}

}  // namespace

std::wstring finalPathOf(HANDLE handle) {
  // The buffer takes the longest path there is: Wine's answer to one too
  // small does not say how large it must be.
  std::wstring path(32768, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
  if (length == 0 || length >= path.size())
    return {};
  path.resize(length);
  return path;
}

HANDLE openNameItself(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

FileStateResult stateOf(HANDLE handle) {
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
        return {state, SystemError::other(code)};
      return {state, {}};
    default:
      return {state, {}};
  }
  FILE_BASIC_INFO basic = {};
  FILE_STANDARD_INFO standard = {};
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0 ||
      GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0)
    return {state, SystemError::other(GetLastError())};
  state.kind = standard.Directory != 0 ? FileKind::Directory : FileKind::Regular;
  state.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  state.links = standard.NumberOfLinks;
  // In units of 100 ns. The change time moves with every write and with
  // every setting of the other times, so bytes replaced by others of the
  // same size stay visible even when the writer puts the old modification
  // time back, as copying and archiving tools do. Only a file system that
  // keeps no change time (FAT) falls back to the modification time. The
  // size shows another process's appending at once; the times may lag
  // behind it.
  state.modified = basic.LastWriteTime.QuadPart;
  state.changed =
      basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime.QuadPart : basic.LastWriteTime.QuadPart;
  if (const FileIdentity identity = identityOf(handle); identity.known) {
    state.volume = identity.id.VolumeSerialNumber;
    // The low half: NTFS numbers its files within 64 bits.
    std::memcpy(&state.fileId, identity.id.FileId.Identifier, sizeof state.fileId);
  }
  return {state, {}};
}

bool Win32Place::sameEntry(const Place& other) const {
  const auto* place = dynamic_cast<const Win32Place*>(&other);
  return place != nullptr &&
         CompareStringOrdinal(path.c_str(), static_cast<int>(path.size()), place->path.c_str(),
                              static_cast<int>(place->path.size()), TRUE) == CSTR_EQUAL;
}

FileStateResult Win32Place::entry() const {
  if (pipe)
    return {{}, SystemError::other(ERROR_NOT_SUPPORTED)};
  // Reading attributes needs no right to the file's data, so it never
  // stands in another opener's way.
  const HANDLE named = openNameItself(path, FILE_READ_ATTRIBUTES);
  if (named == INVALID_HANDLE_VALUE)
    return {{}, SystemError::other(GetLastError())};
  FileStateResult state = stateOf(named);
  CloseHandle(named);
  return state;
}

PlaceResult resolve(const std::string& path) {
  auto place = std::make_unique<Win32Place>();
  const std::wstring name = systemPath(path);
  if (pipeNamedBy(name) || isDeviceOrPipe(path)) {
    place->pipe = pipeNamedBy(name).has_value();
    place->path = fullPath(name);
    return {std::move(place), {}};
  }
  // No access asked: this needs no rights to the file and never conflicts
  // with other openers.
  const HANDLE named = CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named != INVALID_HANDLE_VALUE) {
    place->path = finalPathOf(named);
    CloseHandle(named);
  }
  // Where the system cannot name the file (Wine cannot from 260 units on),
  // or there is none yet, the name as given stands for it.
  if (place->path.empty())
    place->path = namedPathOf(path);
  return {std::move(place), {}};
}

}  // namespace linesort::platform::win32
