/*
 * Turns a Windows error code into one line of text, trying US English first, then the system's own
 * language, then the bare number.
 */
#include "platform/reason_win32.h"

#include <string_view>

namespace linesort::platform::win32 {
namespace {

std::string trimLineEnds(std::wstring_view text) {
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n'))
    text.remove_suffix(1);
  return bytes(text);
}

// The system's message for `code` in `language`, or nothing.
std::wstring formatMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast and the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr)
    return {};
  std::wstring text(buffer, length);
  LocalFree(buffer);
  return text;
}

}  // namespace

std::string reasonText(DWORD code) {
  std::wstring text = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // A system without English texts still has its own.
  if (text.empty() && GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND)
    text = formatMessage(code, 0);
  std::string reason = trimLineEnds(text);
  // Also catches a message made up only of line ends.
  if (reason.empty())
    reason = "winapi error #" + std::to_string(code);
  return reason;
}

}  // namespace linesort::platform::win32
