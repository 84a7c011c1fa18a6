/*
 * Checks the progress line at two levels on a fake system that supplies both console and files.
 * The first tests drive a Progress object directly, setting the clock by hand, and compare the
 * exact bytes on standard error. The later ones run whole sorts while the clock moves on by
 * itself, then search what was drawn and count the clock readings.
 */
#include "sorting/progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/memory_plan.h"
#include "sorting/sort_run.h"

namespace linesort {
namespace {

using platform::FakeSystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The bytes an erase writes; `width` leaves out the two carriage returns.
std::string blanks(std::size_t width) {
  return "\r" + std::string(width, ' ') + "\r";
}

// One moment of a progress line's life: the clock, what the run tells it,
// and what appears on standard error in answer.
struct Step {
  std::uint64_t now;
  std::function<void(Progress&)> act;
  // Only what this step adds; empty means that the step must stay silent.
  std::string drawn;
};

// Plays the steps on one Progress object, so each step starts from the state the earlier ones
// left: the last drawing, the width shown and the next look due.
void play(FakeSystem& fake, const std::vector<Step>& steps) {
  Progress progress(fake, fake);
  std::size_t shown = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The clock must be set first, since the action may read it.
    fake.steadyNow = steps[i].now;
    steps[i].act(progress);
    EXPECT_EQ(fake.standardError().substr(shown), steps[i].drawn) << "step " << i;
    shown = fake.standardError().size();
  }
}

// The look at 999 ms is one short of kDelay, so the line first appears at 1000. At 1100 only 100
// of the 250 ms have passed, but that look moves the next one to 2 MiB + kStep, which is why 2 MiB
// + 1 draws nothing even at 1400. The merging text has 22 characters against 23 before it, hence
// its one trailing blank, and the final erase still covers 23.
TEST(ProgressTest, AppearsAfterASecondRedrawsAtMostFourTimesASecondAndIsErased) {
  FakeSystem fake;
  // Must precede play(), because Progress asks about the terminal only in its constructor.
  fake.standardErrorTerminal = true;
  fake.addFile("in", std::string(3 * kMiB, 'x'));
  const platform::FileHandle input = fake.openForReading("in").file;
  play(fake,
       {
           {0, [&](Progress& p) { p.reading(input); }, ""},
           {999, [](Progress& p) { p.advance(kMiB); }, ""},
           {1000, [](Progress& p) { p.advance(kMiB + Progress::kStep); }, "\rreading 1 of 3 MiB"},
           // Too soon after the last drawing, then not far enough for
           // another look at the clock.
           {1100, [](Progress& p) { p.advance(2 * kMiB); }, ""},
           {1400, [](Progress& p) { p.advance(2 * kMiB + 1); }, ""},
           {1400, [](Progress& p) { p.advance(2 * kMiB + Progress::kStep); },
            "\rreading 2 of 3 MiB"},
           // A message takes the line's place; the line is back at once.
           {1410, [](Progress& p) { p.erase(); }, blanks(18)},
           {1420, [](Progress& p) { p.advance(3 * kMiB); }, "\rreading 3 of 3 MiB"},
           // A new phase is drawn at once; a shorter text covers the
           // longer one's end.
           {1430, [](Progress& p) { p.sorting(5406775); }, "\rsorting 5,406,775 lines"},
           {1440, [&](Progress& p) { p.writing(20 * kGiB, input); }, "\rwriting 0.0 of 20.0 GiB"},
           {1440, [](Progress& p) { p.merging(40, 120); }, "\rmerging runs 40 of 120 "},
           {1450, [](Progress& p) { p.finish(); }, blanks(23)},
           {9000, [&](Progress& p) { p.writing(kMiB, input); }, ""},
       });
}

// Each case enters the reading phase before kDelay, so nothing is drawn yet, and then acts at
// exactly kDelay, when the first look may draw.
TEST(ProgressTest, TextsOfThePhases) {
  struct TextCase {
    const char* name;
    std::string input;  // empty: a pipe
    std::function<void(Progress&, platform::FileHandle input)> act;
    std::string text;
  };
  const TextCase cases[] = {
      {"a pipe has no size", "", [](Progress& p, platform::FileHandle) { p.advance(5 * kMiB); },
       "reading 5 MiB"},
      {"below a MiB in KiB", std::string(900 << 10, 'x'),
       [](Progress& p, platform::FileHandle) { p.advance(300 << 10); }, "reading 300 of 900 KiB"},
      {"one line", "x", [](Progress& p, platform::FileHandle) { p.sorting(1); }, "sorting 1 line"},
      // A quarter of the input went into the first three runs.
      {"runs from the share read", std::string(4 * kMiB, 'x'),
       [](Progress& p, platform::FileHandle) {
         // The bytes must be reported before the run: writingRun takes its share from the last
         // advance. Here 4 MiB * 3 / 1 MiB gives 12.
         p.advance(kMiB);
         p.writingRun(3);
       },
       "sorting and writing run 3 of about 12"},
      {"the estimate never falls below the run", std::string(4 * kMiB, 'x'),
       [](Progress& p, platform::FileHandle) {
         // The whole input is read by now, so 4 MiB * 5 / 4 MiB gives just the 5 runs there are.
         p.advance(4 * kMiB);
         p.writingRun(5);
       },
       "sorting and writing run 5 of about 5"},
      {"runs of a pipe", "",
       [](Progress& p, platform::FileHandle) {
         // This draws a reading line first; the check below looks only at the text after the last
         // carriage return.
         p.advance(kMiB);
         p.writingRun(2);
       },
       "sorting and writing run 2"},
      {"bytes written", "x",
       [](Progress& p, platform::FileHandle input) { p.writing(10 * kGiB - 1, input); },
       "writing 0 of 10239 MiB"},
  };
  for (const TextCase& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem fake;
    fake.standardErrorTerminal = true;
    if (test.input.empty())
      fake.addSpecial("in", platform::FileKind::Pipe);
    else
      fake.addFile("in", test.input);
    // Declared after the fake, so it is destroyed first; its destructor may still write to the
    // console.
    Progress progress(fake, fake);
    const platform::FileHandle input = fake.openForReading("in").file;
    progress.reading(input);
    fake.steadyNow = Progress::kDelay;
    test.act(progress, input);
    const std::string& drawn = fake.standardError();
    // Progress is still alive here, so its closing erase has not yet followed the text.
    EXPECT_EQ(drawn.substr(drawn.rfind('\r') + 1), test.text);
  }
}

// A run on the fake, whose clock moves on by 600 ms at every reading.
struct Watched {
  std::string output;
  std::string error;
  std::size_t clockReadings;
};

// Runs a whole sort from "in" to "out" and returns what it left behind. The exit status is
// dropped, because some callers make the writes fail on purpose; `plan` replaces the run's own
// memory plan when given.
Watched watchRun(bool terminal, const std::string& input,
                 const std::function<void(FakeSystem&)>& setUp, const MemoryPlan* plan = nullptr) {
  FakeSystem fake;
  fake.standardErrorTerminal = terminal;
  // The second look after the start is at 1200 ms, past kDelay, and looks lie further apart than
  // kInterval, so from then on every look draws.
  fake.steadyStep = 600;
  fake.addFile("in", input);
  // Comes after the input exists and before the run, so a caller can add failures or change how
  // the fake reads.
  setUp(fake);
  const Settings settings{"in", "out", false};
  (void)(plan != nullptr ? runSortWithPlan(settings, fake, *plan) : runSort(settings, fake));
  return {fake.contents("out"), fake.standardError(), fake.steadyReadings()};
}

// Makes `count` different lines in scrambled order: 7919 is prime, so as long as it does not
// divide `count`, the remainders visit each number once. Up to nine million lines, each has seven
// digits and a line feed, 8 bytes.
std::string manyLines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i)
    lines += std::to_string(1000000 + (i * 7919) % count) + "\n";
  return lines;
}

// For 2,400,000 bytes the limit on clock readings comes to 73 + 10 = 83, far below the 300,000
// lines, so a reading for each line would fail at once.
TEST(ProgressTest, ARunLooksAtTheClockByTheMegabyteNotByTheLine) {
  const std::string input = manyLines(300000);  // 2.4 MB
  const Watched watched = watchRun(true, input, [](FakeSystem&) {});
  // Each line grows by one byte, as its line feed becomes a two-byte line end.
  EXPECT_EQ(watched.output.size(), input.size() + 300000);
  // Every phase, and every kStep of reading and every request of writing.
  EXPECT_LT(watched.clockReadings, 2 * input.size() / Progress::kStep + 10);
  EXPECT_NE(watched.error.find("\rreading "), std::string::npos);
  EXPECT_NE(watched.error.find("\rsorting 300,000 lines"), std::string::npos);
  EXPECT_NE(watched.error.find("\rwriting "), std::string::npos);
  // Blanks as wide as the widest text drawn are the last thing written.
  const std::string& error = watched.error;
  ASSERT_EQ(error.back(), '\r');
  // Starting one before the final carriage return finds the one that opens the blanks; taking off
  // both returns leaves the width.
  const std::size_t last = error.rfind('\r', error.size() - 2);
  const std::size_t width = error.size() - last - 2;
  EXPECT_EQ(error.substr(last), blanks(width));
  // Walks from one carriage return to the next and measures the text between them; none may be
  // wider than the closing blanks, or its end would stay on the screen.
  for (std::size_t at = 0; at < last; at = error.find('\r', at + 1))
    EXPECT_LE(error.find('\r', at + 1) - at - 1, width);
}

// The same failing run is made twice, off and on a terminal. Each of the three lines fails by
// itself and is logged by itself, and the log must be the same in both.
TEST(ProgressTest, LogLinesStandWholeAndNothingShowsOffATerminal) {
  const std::string input = std::string(40000, 'c') + "\n" + std::string(40000, 'b') + "\n" +
                            std::string(40000, 'a') + "\n";
  const std::string log = "2024/03/09 07:05:04 [ERR] write out: i/o error\r\n";
  const auto failingWrites = [](FakeSystem& fake) {
    fake.failFrom(FakeSystem::Call::Write, 1, platform::SystemError::other(platform::kFakeIoError));
  };
  const Watched off = watchRun(false, input, failingWrites);
  EXPECT_EQ(off.error, log + log + log);
  // Off a terminal even the constructor leaves the clock alone.
  EXPECT_EQ(off.clockReadings, 0u);

  const Watched on = watchRun(true, input, failingWrites);
  const std::size_t first = on.error.find(log);
  ASSERT_NE(first, std::string::npos);
  // Compares through to the end of standard error, so a progress line drawn between or after the
  // log lines would fail here.
  EXPECT_EQ(on.error.substr(first), log + log + log);
  // The line was there, and blanks cover it before the first log line.
  const std::string before = on.error.substr(0, first);
  // Three lines of 40,002 bytes make 120,006, which is 117 KiB rounded down.
  EXPECT_NE(before.find("\rwriting 0 of 117 KiB"), std::string::npos) << before;
  const std::size_t width = before.size() - before.rfind('\r', before.size() - 2) - 2;
  EXPECT_EQ(before.substr(before.size() - width - 2), blanks(width));
}

TEST(ProgressTest, AnOutputOnADeviceHasTheScreenToItself) {
  FakeSystem fake;
  fake.standardErrorTerminal = true;
  fake.steadyStep = 600;
  fake.addFile("in", std::string(40000, 'b') + "\n" + std::string(40000, 'a') + "\n");
  fake.addSpecial("tty", platform::FileKind::Device);
  EXPECT_EQ(runSort({"in", "tty", false}, fake), 0);
  // Two lines of 40,000 letters, each with a two-byte line end.
  EXPECT_EQ(fake.contents("tty").size(), 80004u);
  // Shown while reading and sorting, erased before the first line goes
  // out, and never drawn again.
  const std::string& error = fake.standardError();
  EXPECT_NE(error.find("\rsorting 2 lines"), std::string::npos);
  // This would also match "sorting and writing run", so the input has to be small enough to be
  // sorted in memory.
  EXPECT_EQ(error.find("writing"), std::string::npos);
  const std::size_t last = error.rfind('\r', error.size() - 2);
  EXPECT_EQ(error.substr(last), blanks(error.size() - last - 2));
}

TEST(ProgressTest, RunsOnDiskAndTheirMergesAreShown) {
  const std::string input = manyLines(3000);
  // Far too small for the 24,000 bytes of input, so the sort has to go through runs on disk.
  const MemoryPlan tiny{4096, 3072, 1024, 2, kLeastWriteBuffer};
  const Watched watched = watchRun(
      true, input, [](FakeSystem& fake) { fake.setReadChunk(100); }, &tiny);
  EXPECT_EQ(watched.output.size(), input.size() + 3000);
  EXPECT_NE(watched.error.find("\rsorting and writing run 1"), std::string::npos);
  // The estimate itself is left open; the test only asks that a seventh run comes and that a
  // number is promised.
  EXPECT_NE(watched.error.find("\rsorting and writing run 7 of about "), std::string::npos);
  EXPECT_NE(watched.error.find("\rmerging runs 0 of "), std::string::npos);
  EXPECT_NE(watched.error.find("\rwriting "), std::string::npos);
}

}  // namespace
}  // namespace linesort
