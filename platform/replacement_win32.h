// Replacing a file by a new one in one step, and holding console
// interruptions while a file must not be cut short. Windows only; the
// System of file_win32.cpp hands its calls here, and both files share the
// few helpers below.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/interruptions.h"
#include "platform/win32.h"

namespace linesort::platform::win32 {

// The state of the random digits in names of files of our own (see
// platform/own_files.h), seeded from the clock and the process.
[[nodiscard]] std::uint64_t& nameState();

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

// The file that `handle` has open, by its full path after every link, in
// the \\?\ form; empty where the system cannot name it.
[[nodiscard]] std::wstring finalPathOf(HANDLE handle);

// What `path` names itself, a link rather than what it points to, opened
// for `access` and sharing everything.
[[nodiscard]] HANDLE openNameItself(const std::wstring& path, DWORD access);

// The state that Files::fileState() tells of `handle`.
[[nodiscard]] FileStateResult stateOf(HANDLE handle);

// A path resolved once: the full path of the file after every link, as the
// API takes it, where the system can name it; else the full path of the
// name as given (a device, a pipe, a missing file).
class Win32Place final : public Place {
 public:
  [[nodiscard]] bool sameEntry(const Place& other) const override;
  [[nodiscard]] FileStateResult entry() const override;

  std::wstring path;
  // A pipe is never opened to look at it: every open is a connection.
  bool pipe = false;
};

[[nodiscard]] PlaceResult resolve(const std::string& path);

// See Files::createReplacement, createCopy and openForRewriting. A shared
// replacement is not made on Windows: Kind::NotSupported.
[[nodiscard]] ReplacementResult createReplacement(const Original& original, std::uint64_t length,
                                                  bool shared);
[[nodiscard]] CopyResult createCopy(const Original& original, std::uint64_t length);
[[nodiscard]] OpenResult openForRewriting(const Original& original, std::uint64_t length);

// ---- Files of our own beside another (own_files_win32.cpp) ----

// The directory part of a full path; a drive's root keeps its backslash.
[[nodiscard]] std::wstring directoryPart(const std::wstring& path, std::size_t slash);

// Sets or takes away the mark that has the system remove the file when
// its last handle closes.
[[nodiscard]] bool markForDeletion(HANDLE file, bool deleted);

// Makes a file of ours in `directory` under a fresh hidden name beside
// `name` (see platform/own_files.h; `kind` after the marker), opened for
// `access` and deletion, shared with nobody, marked for deletion at once;
// `made` and `madePath` are set. ERROR_SUCCESS or the error code.
[[nodiscard]] DWORD makeHiddenFile(const std::wstring& directory, const std::wstring& name,
                                   const std::wstring& kind, DWORD access, DWORD attributes,
                                   HANDLE& made, std::string& madePath);

// Flushes the directory `directory` (as the core has paths) to the
// device; Kind::NotSupported where that cannot be done here.
[[nodiscard]] SystemError flushDirectory(const std::string& directory);

inline const Win32Place& placeOf(const Original& original) {
  return static_cast<const Win32Place&>(*original.place);
}

inline constexpr SystemError kChanged{SystemError::Kind::Changed, kNameTakenOver};

// From the first call on, Ctrl+C and Ctrl+Break end the process with
// STATUS_CONTROL_C_EXIT, as Windows' own handler does, except while
// interruptions are held (platform/interruptions.h): they wait then until
// the last hold is released, and so do the closing of the console, the
// end of the session and the shutdown, as far as the system waits.
void handleInterruptions();

}  // namespace linesort::platform::win32
