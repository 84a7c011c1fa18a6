// The Windows system layer against the real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/system.h"
#include "platform/win32.h"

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

  System& system_ = hostSystem();
  fs::path directory_;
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
    EXPECT_EQ(system_.sameFile(input.file, c.path), c.same) << c.path;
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

    const OpenResult input = system_.openForReading(path);
    ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
    EXPECT_EQ(readAll(input.file), c.before);
    const OpenResult output = system_.openForRewriting(path, c.after.size());
    ASSERT_FALSE(output.error.failed()) << system_.reason(output.error);
    EXPECT_FALSE(system_.writeAll(output.file, std::string_view(c.after)).error.failed());
    EXPECT_FALSE(system_.truncateAtPosition(output.file).failed());
    EXPECT_FALSE(system_.flush(output.file).failed());
    EXPECT_FALSE(system_.close(output.file).failed());
    EXPECT_FALSE(system_.close(input.file).failed());

    EXPECT_EQ(slurp(file), c.after) << c.before;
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

  const OpenResult input = system_.openForReading(path);
  ASSERT_FALSE(input.error.failed()) << system_.reason(input.error);
  EXPECT_EQ(readAll(input.file), "b\na\n");
  EXPECT_TRUE(system_.sameFile(input.file, path));
  const OpenResult output = system_.openForRewriting(path, 6);
  ASSERT_FALSE(output.error.failed()) << system_.reason(output.error);
  EXPECT_FALSE(system_.writeAll(output.file, std::string_view("a\r\nb\r\n")).error.failed());
  EXPECT_FALSE(system_.close(output.file).failed());
  EXPECT_FALSE(system_.close(input.file).failed());
  EXPECT_EQ(slurp(extended), "a\r\nb\r\n");
}

// Wine's texts are not Windows' words, so only their form is checked.
TEST(Win32ReasonTest, SystemTextHasNoLineEnd) {
  const OpenResult missing = hostSystem().openForReading("no such file here.txt");
  ASSERT_EQ(missing.error.kind, SystemError::Kind::Other);
  EXPECT_EQ(missing.error.code, ERROR_FILE_NOT_FOUND);
  const std::string reason = hostSystem().reason(missing.error);
  ASSERT_FALSE(reason.empty());
  EXPECT_NE(reason.back(), '\n');
  EXPECT_NE(reason.back(), '\r');
  EXPECT_EQ(reason.find("winapi error"), std::string::npos) << reason;
}

TEST(Win32ReasonTest, CodeWithoutSystemTextIsNamedByNumber) {
  // Bit 29 marks codes defined by applications; the system has no text for
  // them.
  EXPECT_EQ(hostSystem().reason(SystemError::other(0x20001234)), "winapi error #536875572");
}

}  // namespace
}  // namespace linesort::platform
