// The texts that say why a call failed on Windows. Windows only.
#pragma once

#include <string>

#include "platform/win32.h"

namespace linesort::platform::win32 {

// Why the call that gave `code` failed, in one line without its line end:
// the system's own text, in English where the system has it, else in its
// own language, else "winapi error #" and the code.
[[nodiscard]] std::string reasonText(DWORD code);

}  // namespace linesort::platform::win32
