// The replacement object of POSIX against the real file system, as the
// run uses it and as a program whose other processes write the new file
// before the commit does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system.h"

namespace linesort::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `bytes` into `path` from a process of its own, as a worker would.
void writeFromAnotherProcess(const std::string& path, const std::string& bytes) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out << bytes;
    out.close();
    ::_exit(out ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ReplacementPosixTest, TheNewFileTakesTheNameOnlyWhileTheNameHoldsTheFileRead) {
  enum class End { Commit, Discard, AppendedMeanwhile, LinkedMeanwhile };
  const struct {
    const char* name;
    End end;
    std::string after;  // what the file holds at the end
  } cases[] = {
      {"committed", End::Commit, "sorted\n"},
      {"discarded", End::Discard, "old\n"},
      // Another program appends after the read: its lines stay.
      {"appended meanwhile", End::AppendedMeanwhile, "old\nmore\n"},
      // Its name is a link to another file by the commit: neither changes.
      {"linked meanwhile", End::LinkedMeanwhile, "theirs\n"},
  };
  char made[] = "/tmp/linesort-replacement-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path directory = made;
  Files& files = hostSystem();
  for (const bool shared : {false, true}) {
    for (const auto& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (shared ? ", shared" : ""));
      const fs::path file = directory / "data.txt";
      fs::remove(file);
      std::ofstream(file, std::ios::binary) << "old\n";
      std::ofstream(directory / "theirs.txt", std::ios::binary | std::ios::trunc) << "theirs\n";
      const OpenResult input = files.openForReading(file.string());
      ASSERT_FALSE(input.error.failed());
      const FileStateResult opened = files.fileState(input.file);
      const PlaceResult place = files.resolve(file.string());
      ASSERT_TRUE(place.place);
      ReplacementResult result =
          files.createReplacement({input.file, opened.state, place.place.get()}, 7, shared);
      ASSERT_FALSE(result.error.failed()) << files.reason(result.error);
      ASSERT_TRUE(result.replaceable);
      Replacement& replacement = *result.replacement;

      if (shared) {
        // In a private directory beside the file, open to its owner only,
        // and written by another process.
        const fs::path path = replacement.sharedPath();
        ASSERT_EQ(path.parent_path().parent_path(), directory);
        struct stat status;
        ASSERT_EQ(::stat(path.parent_path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        writeFromAnotherProcess(path.string(), "sorted\n");
      } else {
        EXPECT_EQ(replacement.sharedPath(), "");
        ASSERT_FALSE(
            files.writeAll(replacement.file(), std::string_view("sorted\n")).error.failed());
      }
      if (test.end == End::AppendedMeanwhile)
        std::ofstream(file, std::ios::binary | std::ios::app) << "more\n";
      if (test.end == End::LinkedMeanwhile) {
        fs::remove(file);
        fs::create_symlink("theirs.txt", file);
      }

      if (test.end == End::Discard) {
        replacement.discard();
      } else {
        ASSERT_FALSE(files.flush(replacement.file()).failed());
        const CommitResult committed = replacement.commit();
        EXPECT_EQ(committed.outcome,
                  test.end == End::Commit ? CommitOutcome::Committed : CommitOutcome::Changed);
      }
      result.replacement.reset();
      EXPECT_FALSE(files.close(input.file).failed());
      EXPECT_EQ(slurp(file), test.after);
      EXPECT_EQ(slurp(directory / "theirs.txt"), "theirs\n");
      EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"data.txt", "theirs.txt"}));
    }
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace linesort::platform
