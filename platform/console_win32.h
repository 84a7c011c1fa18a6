// The standard streams on Windows, where a console takes text and anything
// else takes bytes. Windows only.
#pragma once

#include <string_view>

#include "platform/win32.h"

namespace linesort::platform::win32 {

// Writes `bytes` (WTF-8) to the standard stream `which` (STD_OUTPUT_HANDLE,
// STD_ERROR_HANDLE): as text to a console, which shows every character
// whatever its code page, and byte for byte to a file or a pipe. A stream
// that is missing or fails takes nothing more; there is nowhere to say so.
void writeStandardStream(DWORD which, std::string_view bytes);

// Whether the standard stream `which` is a console, where a line may be
// drawn over itself.
[[nodiscard]] bool isConsoleStream(DWORD which);

}  // namespace linesort::platform::win32
