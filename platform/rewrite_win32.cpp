// The copy that a rewrite in place is made from, and the rewritten file's
// open. Windows only.
#include <cstdint>
#include <string>

#include "platform/path_win32.h"
#include "platform/replacement_win32.h"

namespace linesort::platform::win32 {
namespace {

// Marked for deletion from its creation to keep(), so that a run that ends
// before the rewrite's first byte leaves nothing; from then on it stays.
class Win32Copy final : public Copy {
 public:
  Win32Copy(HANDLE file, std::string path, std::string directory)
      : file_(file),
        path_(std::move(path)),
        shown_(shownPath(path_)),
        directory_(std::move(directory)) {}
  ~Win32Copy() override {
    if (!kept_)
      remove();
    else if (file_ != INVALID_HANDLE_VALUE)
      CloseHandle(file_);
  }

  FileHandle file() const override { return {reinterpret_cast<std::intptr_t>(file_)}; }
  const std::string& path() const override { return shown_; }

  // Its name must be found after a power cut too, so the directory is
  // flushed with it where the file system lets it.
  SystemError flush() override {
    if (FlushFileBuffers(file_) == 0)
      return SystemError::other(GetLastError());
    const SystemError named = flushDirectory(directory_);
    return named.kind == SystemError::Kind::NotSupported ? SystemError{} : named;
  }

  void keep() override {
    const HeldInterruptions held;
    kept_ = markForDeletion(file_, false);
  }

  // The mark is on the copy itself, whatever its name holds by now.
  void remove() override {
    if (file_ == INVALID_HANDLE_VALUE)
      return;
    const HeldInterruptions held;
    (void)markForDeletion(file_, true);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE file_;
  std::string path_;
  std::string shown_;
  std::string directory_;
  bool kept_ = false;
};

}  // namespace

// Beside the file only: a copy in the temporary directory might be gone
// after a restart, with the file half rewritten.
CopyResult createCopy(const Original& original, std::uint64_t length) {
  const std::wstring& target = placeOf(original).path;
  const std::size_t slash = target.rfind(L'\\');
  if (slash == std::wstring::npos)
    return {nullptr, SystemError::other(ERROR_PATH_NOT_FOUND)};
  const std::wstring directory = directoryPart(target, slash);
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string path;
  const DWORD code =
      makeHiddenFile(directory, target.substr(slash + 1), L"copy-", GENERIC_READ | GENERIC_WRITE,
                     FILE_ATTRIBUTE_NORMAL, file, path);
  if (code != ERROR_SUCCESS)
    return {nullptr, SystemError::other(code)};
  auto copy = std::make_unique<Win32Copy>(file, path, bytes(directory));
  if (length != 0) {
    DWORD reserved = reserve(file, 0, length);
    if (reserved == ERROR_SUCCESS && !moveTo(file, 0))
      reserved = GetLastError();
    if (reserved != ERROR_SUCCESS)
      return {nullptr, SystemError::other(reserved)};
  }
  return {std::move(copy), {}};
}

// Only the file that was read is rewritten: the name may hold another
// file by now (an editor's save), which is not to be touched. The caller
// holds interruptions: the reservation may add zeros that must go again.
OpenResult openForRewriting(const Original& original, std::uint64_t length) {
  const HANDLE handle = CreateFileW(placeOf(original).path.c_str(), GENERIC_WRITE, kShareAll,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return {{}, SystemError::other(GetLastError())};
  const FileStateResult opened = stateOf(handle);
  if (opened.error.failed() || !sameIdentity(opened.state, original.opened)) {
    CloseHandle(handle);
    return {{}, kChanged};
  }
  LARGE_INTEGER size;
  if (GetFileSizeEx(handle, &size) == 0) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return {{}, SystemError::other(code)};
  }
  const auto before = static_cast<std::uint64_t>(size.QuadPart);
  if (length > before) {
    if (const DWORD reserved = reserve(handle, before, length); reserved != ERROR_SUCCESS) {
      // Give back what the zeros added; the old content is untouched.
      (void)(moveTo(handle, before) && SetEndOfFile(handle) != 0);
      CloseHandle(handle);
      return {{}, SystemError::other(reserved)};
    }
  }
  if (!moveTo(handle, 0)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return {{}, SystemError::other(code)};
  }
  return {{reinterpret_cast<std::intptr_t>(handle)}, {}};
}

}  // namespace linesort::platform::win32
