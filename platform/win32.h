// The only way into the Windows API: every Windows-only file includes this
// header instead of <windows.h>, so the API comes in lean, without the
// min/max macros that break the standard library, and the conversions at
// the boundary are the same everywhere.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/wide_text.h"

namespace linesort::platform::win32 {

// Other openers may read, write, rename and delete a file we hold open:
// nothing is locked, and input and output may be the same file.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile count in DWORD; a larger request is cut to this.
inline constexpr std::size_t kMaxRequest = std::size_t{1} << 30;

[[nodiscard]] inline DWORD requestSize(std::size_t size) {
  return static_cast<DWORD>(size < kMaxRequest ? size : kMaxRequest);
}

// wchar_t is the API's UTF-16 code unit; the portable code speaks char16_t.
[[nodiscard]] inline std::wstring wideUnits(std::u16string_view units) {
  return std::wstring(units.begin(), units.end());
}
[[nodiscard]] inline std::u16string portableUnits(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

// A path or text from the core (WTF-8) as the API takes it.
[[nodiscard]] inline std::wstring wide(std::string_view bytes) {
  return wideUnits(utf16FromWtf8(bytes));
}

// Text from the API as the core takes it.
[[nodiscard]] inline std::string bytes(std::wstring_view text) {
  return wtf8FromUtf16(portableUnits(text));
}

}  // namespace linesort::platform::win32
