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

#include "platform/long_path.h"
#include "platform/wide_text.h"

namespace linesort::platform::win32 {

static_assert(kClassicPathLimit == MAX_PATH);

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

// The absolute, normalised form the system makes of `path`, or nothing.
[[nodiscard]] inline std::wstring fullPath(const std::wstring& path) {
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

// A path from the core as the API should get it: as typed while it is short,
// in its extended-length form when it is too long for the classic limit (see
// platform/long_path.h). Every path handed to the system goes through this;
// messages keep the path as the user typed it.
[[nodiscard]] inline std::wstring systemPath(std::string_view path) {
  const std::u16string given = utf16FromWtf8(path);
  const std::wstring full = fullPath(wideUnits(given));
  return wideUnits(longPathForm(given, portableUnits(full)));
}

}  // namespace linesort::platform::win32
