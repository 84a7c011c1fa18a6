// The Windows system layer against the real file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/path_win32.h"
#include "platform/replacement_win32.h"
#include "platform/system.h"
#include "platform/win32.h"

// After windows.h, which it needs.
#include <winioctl.h>

namespace linesort::platform {
namespace {

namespace fs = std::filesystem;

class FileWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() /
                 ("linesort-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // The path as the core has it: WTF-8 bytes.
  std::string pathOf(const std::wstring& name) const {
    return win32::bytes((directory_ / name).wstring());
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string readAll(FileHandle file) {
    std::string contents;
    char room[7];  // small, so that reads come in pieces
    for (;;) {
      const ReadResult got = system_.read(file, room);
      EXPECT_FALSE(got.error.failed());
      if (got.error.failed() || got.bytes == 0)
        return contents;
      contents.append(room, got.bytes);
    }
  }

  // The names in `directory` (the test's own unless told), hidden ones
  // included. Asked of the system itself, as the standard library's
  // iterator does not take the \\?\ form.
  static std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory.wstring() + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
      return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..")
        names.push_back(win32::bytes(name));
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> listing() const { return namesIn(directory_); }

  DWORD attributesOf(const std::wstring& name) const {
    return GetFileAttributesW((directory_ / name).c_str());
  }

  // The input opened and its name resolved, as the run has them before
  // it reads.
  struct Input {
    FileHandle file;
    FileState opened;
    std::unique_ptr<Place> place;
    SystemError error;
    Original original() const { return {file, opened, place.get()}; }
  };
  Input openInput(const std::string& path) {
    Input input;
    const OpenResult opened = system_.openForReading(path);
    input.file = opened.file;
    input.error = opened.error;
    if (opened.error.failed())
      return input;
    input.opened = system_.fileState(opened.file).state;
    input.place = system_.resolve(path).place;
    return input;
  }

  // Whether `path` leads to the file that `inputPath` opened as `input`:
  // to its name, or to the file itself by another.
  bool leadsTo(const std::string& inputPath, FileHandle input, const std::string& path) {
    const PlaceResult from = system_.resolve(inputPath);
    const PlaceResult to = system_.resolve(path);
    if (!to.place)
      return false;
    if (from.place && from.place->sameEntry(*to.place))
      return true;
    const FileStateResult named = to.place->entry();
    const FileStateResult opened = system_.fileState(input);
    return !named.error.failed() && !opened.error.failed() && opened.state.volume != 0 &&
           sameIdentity(named.state, opened.state);
  }

  // Replaces the file at `path` by one holding `content` the way the run
  // does, the input still open meanwhile. `before` runs once the
  // replacement exists and before anything is written into it. Where the
  // commit fails, kept_ is where the system says it kept the replacement.
  template <typename Before>
  SystemError replace(const std::string& path, std::string_view content, Before before) {
    const Input input = openInput(path);
    if (input.error.failed())
      return input.error;
    ReplacementResult made = system_.createReplacement(input.original(), content.size(), false);
    SystemError error = made.error;
    if (!error.failed()) {
      before();
      const FileHandle file = made.replacement->file();
      error = system_.writeAll(file, content).error;
      if (!error.failed())
        error = system_.flush(file);
      if (!error.failed()) {
        const CommitResult committed = made.replacement->commit();
        error = committed.error;
        kept_ = committed.outcome == CommitOutcome::FailedKept ? made.replacement->kept()
                                                               : std::string();
      }
      made.replacement.reset();
    }
    EXPECT_FALSE(system_.close(input.file).failed());
    return error;
  }
  SystemError replace(const std::string& path, std::string_view content) {
    return replace(path, content, [] {});
  }

  System& system_ = hostSystem();
  fs::path directory_;
  std::string kept_;
};

TEST_F(FileWin32Test, NonAsciiNameReachesTheFileSystemAsTyped) {
  const std::wstring name = L"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600.txt";
  const std::string path = pathOf(name);

  const OpenResult created = system_.createForWriting(path);
  ASSERT_FALSE(created.error.failed()) << system_.reason(created.error);
  ASSERT_FALSE(system_.writeAll(created.file, std::string_view("b\r\na\r\n")).error.failed());
  ASSERT_FALSE(system_.close(created.file).failed());

  const DWORD attributes = GetFileAttributesW((directory_ / name).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "not found under its UTF-16 name";
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "a new file must be writable";

  const OpenResult opened = system_.openForReading(path);
  ASSERT_FALSE(opened.error.failed()) << system_.reason(opened.error);
  EXPECT_EQ(readAll(opened.file), "b\r\na\r\n");
  EXPECT_FALSE(system_.close(opened.file).failed());
}

TEST_F(FileWin32Test, OutputMayBeCreatedOverTheOpenInput) {
  const fs::path file = directory_ / L"same.txt";
  std::ofstream(file, std::ios::binary) << "pear\napple\nfig and more\n";
  const std::string path = pathOf(L"same.txt");

  const OpenResult input = system_.openForReading(path);
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
  EXPECT_EQ(readAll(input.file), "pear\napple\nfig and more\n");

  const OpenResult output = system_.createForWriting(path);
  ASSERT_FALSE(output.error.failed()) << system_.reason(output.error);
  EXPECT_FALSE(system_.writeAll(output.file, std::string_view("apple\r\n")).error.failed());
  EXPECT_FALSE(system_.flush(output.file).failed());
  EXPECT_FALSE(system_.close(output.file).failed());
  EXPECT_FALSE(system_.close(input.file).failed());

  EXPECT_EQ(slurp(file), "apple\r\n") << "the old, longer contents must be gone";
}

TEST_F(FileWin32Test, SameFileIsRecognisedHoweverSpelled) {
  std::ofstream(directory_ / L"same.txt", std::ios::binary) << "x\n";
  std::ofstream(directory_ / L"other.txt", std::ios::binary) << "x\n";
  const OpenResult input = system_.openForReading(pathOf(L"same.txt"));
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);

  const std::string base = win32::bytes(directory_.wstring());
  const struct {
    std::string path;
    bool same;
  } cases[] = {
      {pathOf(L"same.txt"), true},          {base + "/./SAME.TXT", true},
      {base + "\\sub\\..\\same.txt", true}, {pathOf(L"other.txt"), false},
      {pathOf(L"missing.txt"), false},      {base, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leadsTo(pathOf(L"same.txt"), input.file, c.path), c.same) << c.path;
  EXPECT_FALSE(system_.close(input.file).failed());
}

// The open input rewritten in place, as the run does when both paths name
// one file: the new content may be longer or shorter than the old.
TEST_F(FileWin32Test, OpenInputIsRewrittenInPlace) {
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"pear\napple\n", "apple\r\npear\r\n"},
      {"  pear  \r\n  apple  \r\n", "apple\r\npear\r\n"},
  };
  for (const auto& c : cases) {
    const fs::path file = directory_ / L"same.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    const std::string path = pathOf(L"same.txt");

    const Input input = openInput(path);
    ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
    EXPECT_EQ(readAll(input.file), c.before);
    const OpenResult output = system_.openForRewriting(input.original(), c.after.size());
    ASSERT_FALSE(output.error.failed()) << system_.reason(output.error);
    EXPECT_FALSE(system_.writeAll(output.file, std::string_view(c.after)).error.failed());
    EXPECT_FALSE(system_.truncate(output.file, c.after.size()).failed());
    EXPECT_FALSE(system_.flush(output.file).failed());
    EXPECT_FALSE(system_.close(output.file).failed());
    EXPECT_FALSE(system_.close(input.file).failed());

    EXPECT_EQ(slurp(file), c.after) << c.before;
  }
}

// Runs on one file see each other through the lock, which never keeps
// another program from the file's bytes.
TEST_F(FileWin32Test, TheLockTellsRunsApartAndLeavesTheBytesToEveryone) {
  const fs::path file = directory_ / L"data.txt";
  const struct {
    bool first;
    bool second;
    LockOutcome outcome;
  } cases[] = {
      {false, false, LockOutcome::Locked},
      {false, true, LockOutcome::Busy},
      {true, false, LockOutcome::Busy},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "b\na\n";
    const OpenResult one = system_.openForReading(pathOf(L"data.txt"));
    const OpenResult two = system_.openForReading(pathOf(L"data.txt"));
    ASSERT_FALSE(one.error.failed() || two.error.failed());
    EXPECT_EQ(system_.lock(one.file, c.first), LockOutcome::Locked);
    EXPECT_EQ(system_.lock(two.file, c.second), c.outcome) << c.first << c.second;
    std::ofstream(file, std::ios::binary | std::ios::app) << "c\n";
    EXPECT_EQ(slurp(file), "b\na\nc\n");
    EXPECT_FALSE(system_.close(one.file).failed());
    EXPECT_FALSE(system_.close(two.file).failed());
  }
}

TEST_F(FileWin32Test, DirectoryIsReportedAsOne) {
  const std::string path = win32::bytes(directory_.wstring());

  const OpenResult output = system_.createForWriting(path);
  EXPECT_EQ(output.error.kind, SystemError::Kind::IsDirectory);

  // As elsewhere, a directory opens for reading and fails at the first read.
  const OpenResult input = system_.openForReading(path);
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
  char room[16];
  EXPECT_EQ(system_.read(input.file, room).error.kind, SystemError::Kind::IsDirectory);
  EXPECT_FALSE(system_.close(input.file).failed());
}

TEST_F(FileWin32Test, FlushOfTheNulDeviceIsNotSupported) {
  const OpenResult output = system_.createForWriting("NUL");
  ASSERT_FALSE(output.error.failed()) << system_.reason(output.error);
  EXPECT_FALSE(system_.writeAll(output.file, std::string_view("x\r\n")).error.failed());
  EXPECT_EQ(system_.flush(output.file).kind, SystemError::Kind::NotSupported);
  EXPECT_FALSE(system_.close(output.file).failed());
}

// Deeper than the classic limit allows, whatever the system's long-path
// setting, and spelled with forward slashes and a detour through "..",
// which the extended-length form would take literally.
TEST_F(FileWin32Test, PathsBeyondTheClassicLimitWork) {
  const std::wstring component(100, L'd');
  const fs::path deep = directory_ / component / component / component;
  // The fixture itself needs the extended form to get there, and removes
  // what it made deepest first: remove_all does not reach that deep.
  const fs::path top = L"\\\\?\\" + (directory_ / component).wstring();
  const std::wstring extended = L"\\\\?\\" + (deep / L"in.txt").wstring();
  fs::create_directories(fs::path(L"\\\\?\\" + deep.wstring()));
  struct Cleanup {
    fs::path top, file;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(file, ignored);
      for (fs::path at = file.parent_path(); at != top.parent_path(); at = at.parent_path())
        fs::remove(at, ignored);
    }
  } cleanup{top, extended};
  const std::string d = win32::bytes(component);
  const std::string path =
      win32::bytes(directory_.wstring()) + "/" + d + "/" + d + "/x/../" + d + "/in.txt";
  ASSERT_GT(path.size(), 300u);
  EXPECT_EQ(win32::systemPath(path), extended);

  const OpenResult created = system_.createForWriting(path);
  ASSERT_FALSE(created.error.failed()) << system_.reason(created.error);
  EXPECT_FALSE(system_.writeAll(created.file, std::string_view("b\na\n")).error.failed());
  EXPECT_FALSE(system_.close(created.file).failed());
  EXPECT_EQ(slurp(extended), "b\na\n");

  const Input input = openInput(path);
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
  EXPECT_EQ(readAll(input.file), "b\na\n");
  EXPECT_TRUE(leadsTo(path, input.file, path));
  const OpenResult output = system_.openForRewriting(input.original(), 6);
  ASSERT_FALSE(output.error.failed()) << system_.reason(output.error);
  EXPECT_FALSE(system_.writeAll(output.file, std::string_view("a\r\nb\r\n")).error.failed());
  EXPECT_FALSE(system_.close(output.file).failed());
  EXPECT_FALSE(system_.close(input.file).failed());
  EXPECT_EQ(slurp(extended), "a\r\nb\r\n");

  // Wine cannot name an open file that deep, so the name as given stands
  // in: the file is still replaced in one step, not rewritten.
  const SystemError replaced = replace(path, "p\r\nq\r\n");
  ASSERT_FALSE(replaced.failed()) << system_.reason(replaced);
  EXPECT_EQ(slurp(extended), "p\r\nq\r\n");
  EXPECT_EQ(namesIn(fs::path(L"\\\\?\\" + deep.wstring())), std::vector<std::string>{"in.txt"});
}

// The attributes that the file shows; the system may add others of its own.
constexpr DWORD kShown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;

TEST_F(FileWin32Test, ReplacementTakesTheNameAndLeavesNothingBeside) {
  const struct {
    std::wstring name;
    DWORD attributes;
    std::string content;
  } cases[] = {
      {L"plain.txt", FILE_ATTRIBUTE_NORMAL, "a\r\nb\r\n"},
      {L"hidden.txt", FILE_ATTRIBUTE_HIDDEN, "a\r\n"},
      {L"system.txt", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN, ""},
  };
  for (const auto& c : cases) {
    const fs::path file = directory_ / c.name;
    std::ofstream(file, std::ios::binary) << "b\na\nold and longer\n";
    ASSERT_NE(SetFileAttributesW(file.c_str(), c.attributes), 0);
    const DWORD before = attributesOf(c.name);

    const SystemError replaced = replace(pathOf(c.name), c.content);
    ASSERT_FALSE(replaced.failed()) << system_.reason(replaced);

    EXPECT_EQ(slurp(file), c.content);
    EXPECT_EQ(attributesOf(c.name) & kShown, before & kShown) << "attributes of " << file;
    EXPECT_EQ(listing(), std::vector<std::string>{win32::bytes(c.name)});
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(file);
  }
}

// The hidden name holds the file's name, cut so that the whole stays a
// valid name. The directory is short so that the path stays within the
// classic limit, past which Wine cannot name an open file.
TEST_F(FileWin32Test, LongNameIsCutForTheHiddenName) {
  const fs::path shortDirectory =
      directory_.root_path() / ("ls-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(shortDirectory);
  const fs::path file = shortDirectory / std::wstring(240, L'n');
  std::ofstream(file, std::ios::binary) << "b\na\n";
  const SystemError replaced = replace(win32::bytes(file.wstring()), "a\r\nb\r\n");
  EXPECT_FALSE(replaced.failed()) << system_.reason(replaced);
  EXPECT_EQ(slurp(file), "a\r\nb\r\n");
  std::error_code ignored;
  fs::remove_all(shortDirectory, ignored);
}

TEST_F(FileWin32Test, ReplacementIsHiddenBesideTheFileUntilDiscarded) {
  const fs::path file = directory_ / L"data.txt";
  std::ofstream(file, std::ios::binary) << "b\na\n";
  const Input input = openInput(pathOf(L"data.txt"));
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
  ReplacementResult made = system_.createReplacement(input.original(), 6, false);
  ASSERT_FALSE(made.error.failed()) << system_.reason(made.error);

  const std::vector<std::string> names = listing();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.data\.txt\.linesort-[0-9a-f]{8})")))
      << names[0];
  const std::wstring hidden = win32::wide(names[0]);
  EXPECT_NE(attributesOf(hidden) & FILE_ATTRIBUTE_HIDDEN, 0u);

  EXPECT_FALSE(
      system_.writeAll(made.replacement->file(), std::string_view("a\r\nb\r\n")).error.failed());
  made.replacement->discard();
  EXPECT_FALSE(system_.close(input.file).failed());
  EXPECT_EQ(listing(), std::vector<std::string>{"data.txt"});
  EXPECT_EQ(slurp(file), "b\na\n");
}

TEST_F(FileWin32Test, FailedCommitKeepsTheOldFileAndRemovesTheNewOne) {
  const fs::path file = directory_ / L"data.txt";
  std::ofstream(file, std::ios::binary) << "b\na\n";
  // Made read-only once the replacement exists: the system then refuses
  // to let it go.
  const SystemError replaced = replace(pathOf(L"data.txt"), "a\r\nb\r\n", [&] {
    ASSERT_NE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  });
  EXPECT_TRUE(replaced.failed());
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(slurp(file), "b\na\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"data.txt"});
}

// The commit's calls as a test sets them, put back at the end of the test.
class CommitCallsForTest {
 public:
  CommitCallsForTest() : saved_(win32::commitCalls()) {}
  ~CommitCallsForTest() { win32::commitCalls() = saved_; }
  CommitCallsForTest(const CommitCallsForTest&) = delete;
  CommitCallsForTest& operator=(const CommitCallsForTest&) = delete;

 private:
  win32::CommitCalls saved_;
};

// What the fakes below act on; the calls are plain functions.
struct CommitScene {
  HANDLE holder = INVALID_HANDLE_VALUE;  // another program's handle on F
  int releaseAtPause = 0;                // 0: never
  int pauses = 0;
  DWORD pausedMilliseconds = 0;
  // How ReplaceFileW fails, and what became of the old file then.
  enum class OldFile { Deleted, DeletePending, MovedAway } oldFile = OldFile::Deleted;
  DWORD replaceError = 0;
  std::wstring elsewhere;  // where the old file goes, if anywhere
  bool nameTaken = false;  // someone puts their own file at F's name
};
CommitScene scene;

void pauseAndMaybeRelease(DWORD milliseconds) {
  ++scene.pauses;
  scene.pausedMilliseconds += milliseconds;
  if (scene.pauses == scene.releaseAtPause) {
    CloseHandle(scene.holder);
    scene.holder = INVALID_HANDLE_VALUE;
  }
}

// ReplaceFileW failing after it took the old file away, as its
// documentation describes: the old file deleted (1176) or under another
// name (1177), the new one under its own. A file deleted while the run
// holds it open keeps its name until the run closes it.
BOOL replaceAndLoseTheName(const wchar_t* replaced, const wchar_t*) {
  switch (scene.oldFile) {
    case CommitScene::OldFile::Deleted:
      MoveFileW(replaced, scene.elsewhere.c_str());
      DeleteFileW(scene.elsewhere.c_str());
      break;
    case CommitScene::OldFile::DeletePending:
      DeleteFileW(replaced);
      break;
    case CommitScene::OldFile::MovedAway:
      MoveFileW(replaced, scene.elsewhere.c_str());
      break;
  }
  if (scene.nameTaken)
    std::ofstream(fs::path(replaced), std::ios::binary) << "theirs\n";
  SetLastError(scene.replaceError);
  return FALSE;
}

// A brief hold by another program (an indexer, a scanner) is waited for;
// one that lasts is given up on after about a second, with nothing left.
TEST_F(FileWin32Test, CommitWaitsForABriefHoldByAnotherProgram) {
  const struct {
    int releaseAtPause;
    bool committed;
  } cases[] = {{1, true}, {3, true}, {0, false}};
  for (const auto& c : cases) {
    const fs::path file = directory_ / L"data.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "b\na\n";
    // No FILE_SHARE_DELETE: the name cannot be given to another file.
    scene = {};
    scene.holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(scene.holder, INVALID_HANDLE_VALUE) << GetLastError();
    scene.releaseAtPause = c.releaseAtPause;
    const CommitCallsForTest restored;
    win32::commitCalls().pause = pauseAndMaybeRelease;

    const SystemError replaced = replace(pathOf(L"data.txt"), "a\r\nb\r\n");
    if (scene.holder != INVALID_HANDLE_VALUE)
      CloseHandle(scene.holder);

    EXPECT_EQ(replaced.failed(), !c.committed) << c.releaseAtPause;
    EXPECT_EQ(slurp(file), c.committed ? "a\r\nb\r\n" : "b\na\n") << c.releaseAtPause;
    EXPECT_EQ(listing(), std::vector<std::string>{"data.txt"}) << c.releaseAtPause;
    if (c.committed) {
      EXPECT_EQ(scene.pauses, c.releaseAtPause);
    } else {
      EXPECT_EQ(replaced.code, ERROR_SHARING_VIOLATION);
      EXPECT_GE(scene.pausedMilliseconds, 900u);
      EXPECT_LE(scene.pausedMilliseconds, 1500u);
    }
  }
}

// ReplaceFileW that could not remove the old file, leaving both files as
// they were, the first `scene.pauses < 2` times: tried again, as a hold.
BOOL replaceOnTheThirdTry(const wchar_t* replaced, const wchar_t* replacement) {
  if (scene.pauses < 2) {
    SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
    return FALSE;
  }
  return ReplaceFileW(replaced, replacement, nullptr, 0, nullptr, nullptr);
}

TEST_F(FileWin32Test, CommitTriesAgainWhenTheOldFileCouldNotBeRemoved) {
  const fs::path file = directory_ / L"data.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "b\na\n";
  scene = {};
  const CommitCallsForTest restored;
  win32::commitCalls().pause = pauseAndMaybeRelease;
  win32::commitCalls().replaceFile = replaceOnTheThirdTry;

  const SystemError replaced = replace(pathOf(L"data.txt"), "a\r\nb\r\n");

  EXPECT_FALSE(replaced.failed()) << replaced.code;
  EXPECT_EQ(scene.pauses, 2);
  EXPECT_EQ(slurp(file), "a\r\nb\r\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"data.txt"});
}

// Where the old file has lost its name, the new one takes it by a plain
// move; where the name is not free, whatever holds it stays and the new
// one is kept, and the message says where.
TEST_F(FileWin32Test, CommitThatLostTheOldNameNeverLosesTheSortedLines) {
  using OldFile = CommitScene::OldFile;
  const struct {
    DWORD error;
    OldFile oldFile;
    bool nameTaken;
    const char* atName;               // what F's name holds afterwards; nullptr: nothing
    std::vector<std::string> others;  // names beside it, a kept copy aside
  } cases[] = {
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT, OldFile::Deleted, false, "a\r\nb\r\n", {"data.txt"}},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
       OldFile::MovedAway,
       false,
       "a\r\nb\r\n",
       {"data.txt", "old.tmp"}},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT, OldFile::DeletePending, false, nullptr, {}},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
       OldFile::MovedAway,
       true,
       "theirs\n",
       {"data.txt", "old.tmp"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    const fs::path file = directory_ / L"data.txt";
    std::ofstream(file, std::ios::binary) << "b\na\n";
    scene = {};
    scene.replaceError = c.error;
    scene.oldFile = c.oldFile;
    scene.elsewhere = (directory_ / L"old.tmp").wstring();
    scene.nameTaken = c.nameTaken;
    const CommitCallsForTest restored;
    win32::commitCalls().replaceFile = replaceAndLoseTheName;

    const SystemError replaced = replace(pathOf(L"data.txt"), "a\r\nb\r\n");
    const std::string what = std::to_string(c.error) + " " + std::to_string(int(c.oldFile)) +
                             (c.nameTaken ? " taken" : "");

    EXPECT_EQ(fs::exists(file), c.atName != nullptr) << what;
    if (c.atName != nullptr) {
      EXPECT_EQ(slurp(file), c.atName) << what;
    }
    const bool committed = c.atName != nullptr && std::string(c.atName) == "a\r\nb\r\n";
    if (committed) {
      EXPECT_FALSE(replaced.failed()) << what << ": " << system_.reason(replaced);
      EXPECT_EQ(listing(), c.others) << what;
      continue;
    }
    EXPECT_EQ(replaced.code, c.error) << what;
    const std::vector<std::string> names = listing();
    ASSERT_EQ(names.size(), c.others.size() + 1) << what;
    const std::string kept = names[0];
    EXPECT_TRUE(std::regex_match(kept, std::regex(R"(\.data\.txt\.linesort-[0-9a-f]{8})")))
        << what << ": " << kept;
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()), c.others) << what;
    EXPECT_EQ(slurp(directory_ / win32::wide(kept)), "a\r\nb\r\n") << what;
    EXPECT_EQ(kept_, pathOf(win32::wide(kept))) << what;
  }
}

// Another program's save by renaming (an editor, a log rotation) puts a
// different file at the name while the sorted lines are written: the run
// must see it before the commit, and the commit itself must not replace
// that file either.
TEST_F(FileWin32Test, FileSavedOverTheNameDuringTheRunStays) {
  const struct {
    const char* how;
    bool byReplacing;
  } cases[] = {{"replaced by another program", true}, {"moved away and made anew", false}};
  for (const auto& c : cases) {
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    const fs::path file = directory_ / L"data.txt";
    std::ofstream(file, std::ios::binary) << "b\na\n";
    const std::string path = pathOf(L"data.txt");
    const Input input = openInput(path);
    ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
    ReplacementResult made = system_.createReplacement(input.original(), 6, false);
    ASSERT_FALSE(made.error.failed()) << system_.reason(made.error);
    const FileHandle written = made.replacement->file();
    ASSERT_FALSE(system_.writeAll(written, std::string_view("a\r\nb\r\n")).error.failed());
    ASSERT_FALSE(system_.flush(written).failed());

    const fs::path theirs = directory_ / L"save.tmp";
    std::ofstream(theirs, std::ios::binary) << "theirs\n";
    if (c.byReplacing) {
      ASSERT_NE(ReplaceFileW(file.c_str(), theirs.c_str(), nullptr, 0, nullptr, nullptr), 0)
          << GetLastError();
    } else {
      ASSERT_NE(MoveFileW(file.c_str(), (directory_ / L"old.txt").c_str()), 0) << GetLastError();
      ASSERT_NE(MoveFileW(theirs.c_str(), file.c_str()), 0) << GetLastError();
    }

    const CommitResult committed = made.replacement->commit();
    EXPECT_EQ(committed.outcome, CommitOutcome::Changed) << c.how;
    made.replacement.reset();
    EXPECT_FALSE(system_.close(input.file).failed());
    EXPECT_EQ(slurp(file), "theirs\n") << c.how;
    std::vector<std::string> expected = {"data.txt"};
    if (!c.byReplacing)
      expected.push_back("old.txt");
    EXPECT_EQ(listing(), expected) << c.how;
  }
}

// The rewrite in place reaches only the file that was read: once another
// file holds the name, that file is left alone.
TEST_F(FileWin32Test, RewriteLeavesAFileSavedOverTheNameAlone) {
  const fs::path file = directory_ / L"data.txt";
  std::ofstream(file, std::ios::binary) << "b\na\n";
  const std::string path = pathOf(L"data.txt");
  const Input input = openInput(path);
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
  EXPECT_EQ(readAll(input.file), "b\na\n");
  ASSERT_NE(MoveFileW(file.c_str(), (directory_ / L"old.txt").c_str()), 0) << GetLastError();
  std::ofstream(file, std::ios::binary) << "theirs\n";

  const OpenResult output = system_.openForRewriting(input.original(), 6);
  EXPECT_EQ(output.error.kind, SystemError::Kind::Changed);
  EXPECT_FALSE(system_.close(input.file).failed());
  EXPECT_EQ(slurp(file), "theirs\n");
  EXPECT_EQ(slurp(directory_ / L"old.txt"), "b\na\n");
}

// What another program does to the file while it is read must show in its
// state, also when it puts the old modification time back afterwards, as
// copying and archiving tools do.
TEST_F(FileWin32Test, StateShowsEveryChangeOfTheFile) {
  const struct {
    const char* how;
    std::string written;  // over the start of "pear\napple\n"
    bool timeRestored;
    bool changed;
  } cases[] = {
      {"untouched", "", false, false},
      {"appended to", "pear\napple\nfig\n", false, true},
      {"same size, time restored", "PEAR\n", true, true},
      {"longer, time restored", "pear\napple\nfig\n", true, true},
  };
  for (const auto& c : cases) {
    const fs::path file = directory_ / L"data.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "pear\napple\n";
    const OpenResult input = system_.openForReading(pathOf(L"data.txt"));
    ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
    const FileStateResult before = system_.fileState(input.file);
    ASSERT_FALSE(before.error.failed()) << c.how;
    EXPECT_EQ(before.state.kind, FileKind::Regular);
    EXPECT_EQ(before.state.size, 11u);

    if (!c.written.empty()) {
      const HANDLE writer =
          CreateFileW(file.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES | GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
      FILETIME created, accessed, written;
      ASSERT_NE(GetFileTime(writer, &created, &accessed, &written), 0);
      // The file system stamps changes with a coarse clock: a change made
      // in the same tick would carry the same stamp. So the change waits
      // until the clock has passed the last one by far more than a tick.
      for (;;) {
        FILETIME now;
        GetSystemTimePreciseAsFileTime(&now);
        const auto ticks =
            static_cast<std::int64_t>(std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime);
        if (ticks > before.state.changed + 1'000'000)
          break;
        Sleep(10);
      }
      DWORD count = 0;
      ASSERT_NE(WriteFile(writer, c.written.data(), static_cast<DWORD>(c.written.size()), &count,
                          nullptr),
                0);
      if (c.timeRestored) {
        ASSERT_NE(SetFileTime(writer, &created, &accessed, &written), 0);
      }
      CloseHandle(writer);
    }
    const FileStateResult after = system_.fileState(input.file);
    ASSERT_FALSE(after.error.failed()) << c.how;
    EXPECT_EQ(after.state.size != before.state.size || after.state.changed != before.state.changed,
              c.changed)
        << c.how;
    EXPECT_FALSE(system_.close(input.file).failed());
  }
}

// Another name would keep the old lines; a read-only file is not to be
// written at all, which the rewrite in place reports.
TEST_F(FileWin32Test, FileThatCannotBeReplacedIsRefusedWithoutDebris) {
  std::ofstream(directory_ / L"linked.txt", std::ios::binary) << "b\na\n";
  ASSERT_NE(CreateHardLinkW((directory_ / L"other.txt").c_str(),
                            (directory_ / L"linked.txt").c_str(), nullptr),
            0);
  std::ofstream(directory_ / L"read-only.txt", std::ios::binary) << "b\na\n";
  ASSERT_NE(SetFileAttributesW((directory_ / L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY),
            0);
  const std::vector<std::string> before = listing();

  for (const std::wstring name : {L"linked.txt", L"read-only.txt"}) {
    const Input input = openInput(pathOf(name));
    ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
    const ReplacementResult made = system_.createReplacement(input.original(), 6, false);
    EXPECT_FALSE(made.replaceable) << pathOf(name);
    EXPECT_FALSE(made.error.failed()) << pathOf(name);
    EXPECT_FALSE(system_.close(input.file).failed());
    EXPECT_EQ(listing(), before);
  }
  SetFileAttributesW((directory_ / L"read-only.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileWin32Test, ScratchFileIsReadAtOffsetsAndGoneWhenClosed) {
  const TemporaryResult scratch = system_.createTemporary(pathOf(L"out.txt"));
  ASSERT_FALSE(scratch.error.failed()) << system_.reason(scratch.error);
  EXPECT_EQ(scratch.directory, win32::bytes(directory_.wstring()));
  ASSERT_EQ(listing().size(), 1u) << "the scratch file goes beside the output";

  EXPECT_FALSE(system_.writeAll(scratch.file, std::string_view("0123456789")).error.failed());
  char room[4];
  const struct {
    std::uint64_t offset;
    std::string read;
  } reads[] = {{2, "2345"}, {8, "89"}, {10, ""}, {1000, ""}, {0, "0123"}};
  for (const auto& r : reads) {
    const ReadResult got = system_.readAt(scratch.file, r.offset, room);
    ASSERT_FALSE(got.error.failed()) << system_.reason(got.error);
    EXPECT_EQ(std::string(room, got.bytes), r.read) << "at " << r.offset;
  }
  // Reading at an offset leaves the position where the writes left it.
  EXPECT_FALSE(system_.writeAll(scratch.file, std::string_view("ab")).error.failed());
  ReadResult got = system_.readAt(scratch.file, 9, room);
  EXPECT_EQ(std::string(room, got.bytes), "9ab");

  // Offsets past 4 GiB, in a sparse file where the system has them.
  const auto distant = (std::uint64_t{5} << 30) + 3;
  DWORD returned = 0;
  (void)DeviceIoControl(reinterpret_cast<HANDLE>(scratch.file.value), FSCTL_SET_SPARSE, nullptr, 0,
                        nullptr, 0, &returned, nullptr);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(distant);
  ASSERT_NE(SetFilePointerEx(reinterpret_cast<HANDLE>(scratch.file.value), at, nullptr, FILE_BEGIN),
            0);
  EXPECT_FALSE(system_.writeAll(scratch.file, std::string_view("far")).error.failed());
  got = system_.readAt(scratch.file, distant + 1, room);
  EXPECT_EQ(std::string(room, got.bytes), "ar");

  EXPECT_FALSE(system_.close(scratch.file).failed());
  EXPECT_TRUE(listing().empty());
}

TEST_F(FileWin32Test, ScratchFilesOfDevicesAndMissingDirectoriesGoToTheTemporaryDirectory) {
  wchar_t temporary[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  ASSERT_GT(length, 1u);
  const std::string expected = win32::bytes(std::wstring(temporary, length - 1));
  const std::string base = win32::bytes(directory_.wstring());
  for (const std::string& output :
       {std::string("NUL"), std::string("CON"), std::string("\\\\.\\pipe\\linesort-none"),
        base + "\\missing\\out.txt"}) {
    const TemporaryResult scratch = system_.createTemporary(output);
    ASSERT_FALSE(scratch.error.failed()) << output << ": " << system_.reason(scratch.error);
    EXPECT_EQ(scratch.directory, expected) << output;
    EXPECT_FALSE(system_.close(scratch.file).failed());
  }
  EXPECT_TRUE(listing().empty());
}

// The pipe's name is compared, never opened: an open would connect to it.
TEST_F(FileWin32Test, SamePipeIsRecognisedByItsName) {
  const std::wstring name = L"\\\\.\\pipe\\linesort-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 4,
                                         4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  const OpenResult input = system_.openForReading(win32::bytes(name));
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
  EXPECT_EQ(system_.fileState(input.file).state.kind, FileKind::Pipe);

  const std::string spelled = win32::bytes(name);
  std::string upper = spelled;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string slashed = spelled;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const struct {
    std::string path;
    bool same;
  } cases[] = {
      {spelled, true},        {upper, true},         {slashed, true},
      {spelled + "x", false}, {pathOf(L"x"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leadsTo(spelled, input.file, c.path), c.same) << c.path;
  EXPECT_FALSE(system_.close(input.file).failed());
  CloseHandle(server);
}

}  // namespace
}  // namespace linesort::platform
