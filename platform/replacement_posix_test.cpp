// The replacement object of POSIX against the real file system, as a
// program that lets other processes write the new file before the commit
// uses it.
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

TEST(ReplacementPosixTest, ASharedNewFileIsWrittenByOthersAndGoesWithItsDirectory) {
  enum class End { Commit, Discard, ChangedMeanwhile };
  const struct {
    const char* name;
    End end;
    std::string after;  // what the file holds at the end
  } cases[] = {
      {"committed", End::Commit, "sorted\n"},
      {"discarded", End::Discard, "old\n"},
      // Another program appends after the read: its lines stay.
      {"changed meanwhile", End::ChangedMeanwhile, "old\nmore\n"},
  };
  char made[] = "/tmp/linesort-replacement-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path directory = made;
  Files& files = hostSystem();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path file = directory / "data.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "old\n";
    const OpenResult input = files.openForReading(file.string());
    ASSERT_FALSE(input.error.failed());
    const FileStateResult opened = files.fileState(input.file);
    const PlaceResult place = files.resolve(file.string());
    ASSERT_TRUE(place.place);
    ReplacementResult result =
        files.createReplacement({input.file, opened.state, place.place.get()}, 7, true);
    ASSERT_FALSE(result.error.failed()) << files.reason(result.error);
    ASSERT_TRUE(result.replaceable);
    Replacement& replacement = *result.replacement;

    // In a private directory beside the file, open to its owner only.
    const fs::path shared = replacement.sharedPath();
    ASSERT_EQ(shared.parent_path().parent_path(), directory);
    struct stat status;
    ASSERT_EQ(::stat(shared.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    writeFromAnotherProcess(shared.string(), "sorted\n");
    if (test.end == End::ChangedMeanwhile)
      std::ofstream(file, std::ios::binary | std::ios::app) << "more\n";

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
    EXPECT_EQ(namesIn(directory), std::vector<std::string>{"data.txt"});
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace linesort::platform
