// Paths on Windows: the form every path takes on its way to the API, full
// paths, where scratch files go, and the names that stand for devices and
// pipes rather than for files. Windows only; the portable rules for long
// paths are in platform/long_path.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace linesort::platform::win32 {

// The absolute, normalised form the system makes of `path`, or nothing. It
// spells the reserved names of devices (NUL, CON, COM1 and the others,
// wherever they stand) in the device namespace: "\\.\NUL".
[[nodiscard]] std::wstring fullPath(const std::wstring& path);

// A path from the core as the API should get it: as typed while it is short,
// in its extended-length form when it is too long for the classic limit (see
// platform/long_path.h). Every path handed to the system goes through this;
// messages keep the path as the user typed it.
[[nodiscard]] std::wstring systemPath(std::string_view path);

// A path in the \\?\ form as users write it: "C:\..." and "\\server\...".
[[nodiscard]] std::string shownPath(const std::string& path);

// The directory part of a path as the user wrote it: "." when it has none,
// the drive alone for "C:name" (that drive's current directory), and a
// root with its backslash.
[[nodiscard]] std::string directoryOf(const std::string& path);

// `name` in `directory`, as directoryOf() gives it.
[[nodiscard]] std::string inDirectory(const std::string& directory, const std::string& name);

// Where the system keeps temporary files, without the trailing backslash
// (a drive's root keeps it); empty when it will not say.
[[nodiscard]] std::string temporaryDirectory();

// The name of the named pipe that `path` (as the API takes it) names, after
// "\\.\pipe\", if it names one. Such a path is never opened to look at it:
// every open of a pipe is a connection to its server.
[[nodiscard]] std::optional<std::wstring> pipeNamedBy(const std::wstring& path);

// Whether `handle` has the named pipe `pipe` open, as pipeNamedBy() gives
// its name; pipe names are compared ignoring case.
[[nodiscard]] bool isPipeNamed(HANDLE handle, const std::wstring& pipe);

// Whether `path` names a device or a pipe rather than a place among files:
// anything in the device namespace ("\\.\": pipes, volumes, ports, the
// reserved names), a pipe however spelled, and what opens as other than a
// disk file (as the devices and pipes of Unix do under Wine).
[[nodiscard]] bool isDeviceOrPipe(const std::string& path);

}  // namespace linesort::platform::win32
