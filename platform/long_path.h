// Paths that reach the Windows API whatever their length.
//
// Unless the system's long-path setting is on, Windows refuses a path whose
// full form does not fit the classic limit of MAX_PATH units, the
// terminating null included. The extended-length form, "\\?\" before the
// full path, has no such limit, but the system takes it as it stands:
// nothing resolves "." and "..", turns "/" into "\" or drops trailing dots
// and blanks. A long path therefore goes in that form only once it has
// been made full the way Windows makes it (GetFullPathNameW), so that it
// names the file the short spelling would have named.
//
// The code is portable so that its tests run on every platform; the caller
// asks the system for the full path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace linesort::platform {

// MAX_PATH.
inline constexpr std::size_t kClassicPathLimit = 260;

// What to hand to the API for `given`, the path as the user typed it, whose
// full form is `full`: `given` itself while both fit the classic limit, else
// `full` in the extended-length form ("\\?\C:\...", "\\?\UNC\server\..."). A
// path that is already a device path ("\\?\...", "\\.\...") and a full form
// that is neither on a drive nor on a share stay as given.
[[nodiscard]] std::u16string longPathForm(std::u16string_view given, std::u16string_view full);

}  // namespace linesort::platform
