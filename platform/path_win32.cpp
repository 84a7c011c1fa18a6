#include "platform/path_win32.h"

#include <cstddef>
#include <cwctype>

#include "platform/long_path.h"

namespace linesort::platform::win32 {
namespace {

static_assert(kClassicPathLimit == MAX_PATH);

bool startsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(text[i]) != std::towlower(prefix[i]))
      return false;
  }
  return true;
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

// A path as the API reads it, with forward slashes as backslashes.
std::wstring withBackslashes(std::wstring path) {
  for (wchar_t& unit : path) {
    if (unit == L'/')
      unit = L'\\';
  }
  return path;
}

// The name of the named pipe that `handle` has open, as the pipe file
// system knows it: with a leading backslash.
std::wstring pipeNameOf(HANDLE handle) {
  struct {
    FILE_NAME_INFO info;
    wchar_t rest[512];
  } name = {};
  if (GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name) == 0)
    return {};
  return std::wstring(name.info.FileName, name.info.FileNameLength / sizeof(wchar_t));
}

}  // namespace

std::wstring fullPath(const std::wstring& path) {
  const DWORD room = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (room == 0)
    return {};
  std::wstring full(room, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), room, full.data(), nullptr);
  // A longer result means that the current directory changed in between.
  if (length == 0 || length >= room)
    return {};
  full.resize(length);
  return full;
}

std::wstring systemPath(std::string_view path) {
  const std::u16string given = utf16FromWtf8(path);
  const std::wstring full = fullPath(wideUnits(given));
  return wideUnits(longPathForm(given, portableUnits(full)));
}

std::string shownPath(const std::string& path) {
  if (path.rfind("\\\\?\\UNC\\", 0) == 0)
    return "\\\\" + path.substr(8);
  if (path.rfind("\\\\?\\", 0) == 0 && path.size() > 6 && path[5] == ':')
    return path.substr(4);
  return path;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos)
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  if (slash == 0 || (slash == 2 && path[1] == ':'))
    return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string inDirectory(const std::string& directory, const std::string& name) {
  const char last = directory.back();
  return last == '\\' || last == '/' || last == ':' ? directory + name : directory + "\\" + name;
}

std::string temporaryDirectory() {
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH)
    return {};
  std::wstring path(directory, length);
  if (path.size() > 3 && path.back() == L'\\')
    path.pop_back();
  return bytes(path);
}

std::optional<std::wstring> pipeNamedBy(const std::wstring& path) {
  const std::wstring spelled = withBackslashes(path);
  for (const std::wstring_view prefix : {L"\\\\.\\pipe\\", L"\\\\?\\pipe\\"}) {
    if (startsWithIgnoringCase(spelled, prefix))
      return spelled.substr(prefix.size());
  }
  return std::nullopt;
}

bool isPipeNamed(HANDLE handle, const std::wstring& pipe) {
  return GetFileType(handle) == FILE_TYPE_PIPE &&
         equalIgnoringCase(pipeNameOf(handle), L"\\" + pipe);
}

bool isDeviceOrPipe(const std::string& path) {
  const std::wstring name = systemPath(path);
  // Where the system makes no full path of it, the name as it stands is
  // all there is to look at.
  std::wstring full = fullPath(name);
  if (full.empty())
    full = name;
  full = withBackslashes(full);
  if (startsWithIgnoringCase(full, L"\\\\.\\") || pipeNamedBy(full))
    return true;
  // No access asked, and everything shared: looking never stands in
  // another opener's way.
  const HANDLE handle = CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type != FILE_TYPE_DISK;
}

}  // namespace linesort::platform::win32
