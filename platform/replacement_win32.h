// Replacing a file by a new one in one step, and holding console
// interruptions while a file must not be cut short. Windows only; the
// System of file_win32.cpp hands its calls here, and both files share the
// few helpers below.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"
#include "platform/win32.h"

namespace linesort::platform::win32 {

// Eight hexadecimal digits, different at every call, for names of files
// of our own that must not clash with others.
[[nodiscard]] std::string randomSuffix();

// Secures room for `length` bytes in the file that holds `size` bytes now;
// returns ERROR_SUCCESS or the error code. Allocating leaves the size and
// the content as they are. Where the file system cannot allocate ahead,
// the growth is written as zeros past the old end, which allocates it too;
// the file position is then left anywhere.
[[nodiscard]] DWORD reserve(HANDLE file, std::uint64_t size, std::uint64_t length);

// A replacement in the making, from its creation to its close.
struct Replacement {
  // Open until the commit, which needs it closed.
  HANDLE file = INVALID_HANDLE_VALUE;
  // The replaced file's full path after every link, its directory and the
  // replacement's own hidden path, all in the \\?\ form the system gave.
  std::string target;
  std::string directory;
  std::string hiddenPath;
  // What the new file takes over from the old one.
  DWORD attributes = 0;
  FILETIME created{};
  // Whether the hidden name stays when the handle closes: it is marked for
  // deletion from its creation until the commit.
  bool named = false;
  bool committed = false;
  // Set when the hidden file holds the only copy of the lines: it is never
  // removed then.
  bool kept = false;
};

struct ReplacementResult {
  Replacement replacement;
  SystemError error;
};

// See System::createReplacement.
[[nodiscard]] ReplacementResult createReplacement(HANDLE original, std::uint64_t length);

// Gives the flushed replacement the target's name. It is closed on return,
// whatever the outcome.
[[nodiscard]] SystemError commitReplacement(Replacement& replacement);

[[nodiscard]] SystemError flushDirectory(const Replacement& replacement);

// Closes the replacement if it is still open and removes it unless it was
// committed or holds the only copy of the lines.
[[nodiscard]] SystemError releaseReplacement(Replacement& replacement);

// From the first call on, Ctrl+C and Ctrl+Break end the process with
// STATUS_CONTROL_C_EXIT, as Windows' own handler does, except while
// interruptions are held: they wait then until the last hold is released,
// and so do the closing of the console, the end of the session and the
// shutdown, as far as the system waits.
void handleInterruptions();
void holdInterruptions();
void releaseInterruptions();

}  // namespace linesort::platform::win32
