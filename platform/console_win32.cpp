#include "platform/console_win32.h"

#include <cstddef>
#include <string>

namespace linesort::platform::win32 {
namespace {

bool isConsole(HANDLE handle) {
  DWORD mode;
  return GetConsoleMode(handle, &mode) != 0;
}

void writeBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (WriteFile(handle, bytes.data(), requestSize(bytes.size()), &written, nullptr) == 0 ||
        written == 0)
      return;
    bytes.remove_prefix(written);
  }
}

// The console shows UTF-16 text; bytes written to it would be read in the
// console's code page and garble every non-ASCII name.
void writeConsole(HANDLE handle, std::string_view bytes) {
  const std::wstring text = wide(bytes);
  std::wstring_view rest = text;
  constexpr std::size_t kChunk = 8192;
  while (!rest.empty()) {
    std::size_t count = rest.size() < kChunk ? rest.size() : kChunk;
    // Never split a surrogate pair between two requests.
    if (count < rest.size() && rest[count - 1] >= 0xD800 && rest[count - 1] <= 0xDBFF)
      --count;
    DWORD written = 0;
    if (WriteConsoleW(handle, rest.data(), static_cast<DWORD>(count), &written, nullptr) == 0 ||
        written == 0)
      return;
    rest.remove_prefix(written);
  }
}

}  // namespace

bool isConsoleStream(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && isConsole(handle);
}

void writeStandardStream(DWORD which, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
    return;
  // Redirected output stays byte for byte what the program wrote.
  if (isConsole(handle))
    writeConsole(handle, bytes);
  else
    writeBytes(handle, bytes);
}

}  // namespace linesort::platform::win32
