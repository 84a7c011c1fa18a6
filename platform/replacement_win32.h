// Replacing a file by a new one in one step, and holding console
// interruptions while a file must not be cut short. Windows only; the
// System of file_win32.cpp hands its calls here, and both files share the
// few helpers below.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/win32.h"

namespace linesort::platform::win32 {

// Eight hexadecimal digits, different at every call, for names of files
// of our own that must not clash with others.
[[nodiscard]] std::string randomSuffix();

// Puts the file position of `file` at `position` bytes from its start;
// false, with the reason in GetLastError(), when the system refuses.
[[nodiscard]] bool moveTo(HANDLE file, std::uint64_t position);

// Secures room for `length` bytes in the file that holds `size` bytes now;
// returns ERROR_SUCCESS or the error code. Allocating leaves the size and
// the content as they are. Where the file system cannot allocate ahead,
// the growth is written as zeros past the old end, which allocates it too;
// the file position is then left anywhere.
[[nodiscard]] DWORD reserve(HANDLE file, std::uint64_t size, std::uint64_t length);

// What tells one file from another: the volume and the file's number on it.
struct FileIdentity {
  FILE_ID_INFO id{};
  bool known = false;
};

[[nodiscard]] inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.id.VolumeSerialNumber == b.id.VolumeSerialNumber &&
         std::memcmp(a.id.FileId.Identifier, b.id.FileId.Identifier,
                     sizeof a.id.FileId.Identifier) == 0;
}

// The identity of the file `handle` has open, unknown where it has none:
// disk files have one, and so have the pipes and devices of Unix that Wine
// shows; a named pipe and most devices of Windows itself have none.
[[nodiscard]] FileIdentity identityOf(HANDLE handle);

// Whether `path` (as the API takes it) names the file of `identity` itself,
// not a link to it.
[[nodiscard]] bool nameHolds(const std::wstring& path, const FileIdentity& identity);

// A code of our own, outside the system's range: the name that was to be
// replaced or rewritten no longer holds the file that was read. Someone
// else put their file there, which stays.
inline constexpr DWORD kNameTakenOver = 0x20000001;

// The calls through which the commit gives the replacement its name, and
// its pause between attempts. Tests put their own here to bring about what
// the system does only rarely; see commitCalls().
struct CommitCalls {
  BOOL (*replaceFile)(const wchar_t* replaced, const wchar_t* replacement) = nullptr;
  BOOL (*moveFile)(const wchar_t* from, const wchar_t* to) = nullptr;
  void (*pause)(DWORD milliseconds) = nullptr;
};

// The calls the commit makes; the system's own unless a test set others.
[[nodiscard]] CommitCalls& commitCalls();

// A replacement in the making, from its creation to its close.
struct Replacement {
  // Open until the commit, which needs it closed.
  HANDLE file = INVALID_HANDLE_VALUE;
  // The file that was read, which the replacement is to replace.
  HANDLE original = INVALID_HANDLE_VALUE;
  FileIdentity identity;
  // The replaced file's full path, its directory and the replacement's own
  // hidden path: the path after every link, in the \\?\ form the system
  // gives, where it can name the file; else the full path of the name as
  // given, in that form only when it is too long for the classic limit.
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
  bool replaceable = true;  // as the ReplacementResult of files.h tells it
};

// See Files::createReplacement; `path` is the name the file was given by.
[[nodiscard]] ReplacementResult createReplacement(HANDLE original, const std::string& path,
                                                  std::uint64_t length);

// Whether the target's name still holds the file that was read.
[[nodiscard]] bool stillInPlace(const Replacement& replacement);

// Gives the flushed replacement the target's name, once the name is seen to
// hold the file that was read; kNameTakenOver when it does not. A file
// that someone else holds open for a moment (an indexer, a scanner) is
// waited for, about a second at most. The replacement is closed on return,
// whatever the outcome; where the old file lost its name and the new one
// cannot take it, the new one is kept and `kept` says so.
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
