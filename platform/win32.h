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

#include <string>
#include <string_view>

#include "platform/wide_text.h"

namespace linesort::platform::win32 {

// A path or text from the core (WTF-8) as the API takes it.
[[nodiscard]] inline std::wstring wide(std::string_view bytes) {
  const std::u16string units = utf16FromWtf8(bytes);
  std::wstring out;
  out.reserve(units.size());
  for (const char16_t unit : units)
    out += static_cast<wchar_t>(unit);
  return out;
}

// Text from the API as the core takes it.
[[nodiscard]] inline std::string bytes(std::wstring_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (const wchar_t unit : text)
    units += static_cast<char16_t>(unit);
  return wtf8FromUtf16(units);
}

}  // namespace linesort::platform::win32
