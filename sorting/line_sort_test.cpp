#include "sorting/line_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/fake_system.h"

namespace linesort {
namespace {

using Lines = std::vector<std::string>;

// A fixed random source, so a failure repeats.
class Random {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::size_t below(std::size_t bound) { return next() % bound; }

 private:
  std::uint64_t state_ = 12345;
};

std::string randomBytes(Random& random, std::size_t length, unsigned low, unsigned high) {
  std::string bytes(length, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(low + random.below(high - low + 1));
  return bytes;
}

Lines randomLines(std::size_t count, std::size_t maxLength, unsigned low = 0, unsigned high = 255) {
  Random random;
  Lines lines(count);
  for (std::string& line : lines)
    line = randomBytes(random, random.below(maxLength + 1), low, high);
  return lines;
}

Lines sortedCopy(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Lines that share a run of `runLength` bytes and then go on randomly, and
// lines that leave the run early: each of `leavers` places (every eighth
// byte) gets `perPlace` lines that leave there by a byte above or below the
// run's, or end there. They sit off the lines that a sample of every
// (size / 64)-th line takes, so that a guess from that sample is wrong.
Lines sharedRunWithLeavers(std::size_t count, std::size_t runLength, std::size_t perPlace) {
  Random random;
  const std::string run = randomBytes(random, runLength, 'b', 'y');
  Lines lines(count);
  for (std::string& line : lines)
    line = run + randomBytes(random, random.below(8), 'a', 'z');
  const std::size_t step = count / 64;
  std::size_t position = 1;
  for (std::size_t at = 8; at < runLength; at += 8) {
    for (std::size_t n = 0; n < perPlace; ++n, ++position) {
      if (position % step == 0)
        ++position;
      std::string& line = lines[position];
      switch (random.below(3)) {
        case 0:
          line[at] = 'a';
          break;
        case 1:
          line[at] = 'z';
          break;
        default:
          line.resize(at);
          break;
      }
    }
  }
  return lines;
}

// Every line a cut of one long random run and then `tail` random bytes,
// the cuts' lengths drawn by `cutLength`: lines leave the run they share
// at places spread all along it.
Lines cutsOfOneRun(Random& random, std::size_t count, std::size_t runLength, std::size_t tail,
                   const std::function<std::size_t(Random&)>& cutLength) {
  const std::string run = randomBytes(random, runLength, 0, 255);
  Lines lines(count);
  for (std::string& line : lines)
    line =
        run.substr(0, std::min(runLength, cutLength(random))) + randomBytes(random, tail, 0, 255);
  return lines;
}

// Lines of 24 segments, each eight bytes q and then a or b at random; one
// line in `irregularEvery` (none if 0) has a q changed at a random place.
Lines trieLines(std::size_t count, std::size_t irregularEvery) {
  Random random;
  Lines lines(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (int segment = 0; segment < 24; ++segment)
      lines[i] += std::string(8, 'q') + (random.below(2) == 0 ? "a" : "b");
    if (irregularEvery != 0 && i % irregularEvery == irregularEvery - 1)
      lines[i][9 * random.below(24) + random.below(8)] = random.below(2) == 0 ? 'p' : 'r';
  }
  return lines;
}

struct SortCase {
  const char* name;
  std::function<Lines()> make;
  // How many runs, each shared by a group of lines, a line goes through
  // one after the other on its way to where it differs from all others.
  int sharedRuns = 1;
};

// Inputs that break careless pivots, word handling or depth steps. Each is
// large enough to pass through several partitions.
const SortCase kCases[] = {
    {"random bytes, NUL and high bytes included", [] { return randomLines(3000, 20); }},
    {"sorted", [] { return sortedCopy(randomLines(3000, 12, 'a', 'z')); }},
    {"reverse sorted",
     [] {
       Lines lines = sortedCopy(randomLines(3000, 12, 'a', 'z'));
       std::reverse(lines.begin(), lines.end());
       return lines;
     }},
    {"sorted but for the last line",
     [] {
       Lines lines = sortedCopy(randomLines(3000, 12, 'a', 'z'));
       lines.push_back("a");
       return lines;
     }},
    {"reverse sorted but for the first line",
     [] {
       Lines lines = sortedCopy(randomLines(3000, 12, 'a', 'z'));
       std::reverse(lines.begin(), lines.end());
       lines.insert(lines.begin(), "a");
       return lines;
     }},
    {"all equal", [] { return Lines(2000, "the same line, longer than a word"); }},
    {"all empty", [] { return Lines(500, ""); }},
    {"organ pipe",
     [] {
       Lines lines = sortedCopy(randomLines(1500, 10, 'a', 'z'));
       Lines descending(lines.rbegin(), lines.rend());
       lines.insert(lines.end(), descending.begin(), descending.end());
       return lines;
     }},
    {"long equal prefixes",
     [] {
       Lines lines = randomLines(3000, 6, '0', '9');
       const std::string shared(300, 'p');
       for (std::size_t i = 0; i < lines.size(); ++i)
         lines[i] = shared.substr(0, 280 + i % 20) + lines[i];
       return lines;
     }},
    {"long runs shared at several depths",
     [] {
       // Each line is four 20-byte pieces, each piece one of two that
       // differ in a single byte, so groups share long runs at every level.
       Random random;
       std::string pieces[4][2];
       for (auto& piece : pieces) {
         piece[0] = randomBytes(random, 20, 'a', 'z');
         piece[1] = piece[0];
         piece[1][random.below(20)] ^= 1 + random.below(3);
       }
       Lines lines(3000);
       for (std::string& line : lines) {
         for (const auto& piece : pieces)
           line += piece[random.below(2)];
         line.resize(60 + random.below(21));
       }
       return lines;
     },
     4},
    {"a few lines leave a long shared run early",
     [] {
       Lines lines = randomLines(3000, 5, 'a', 'z');
       for (std::string& line : lines)
         line = std::string(100, 'x') + line;
       // Far fewer than one line in a sample of the group's lines.
       lines[1234][20] = 'a';
       lines[2345][37] = 'z';
       lines[2346].resize(50);
       return lines;
     }},
    {"many lines leave a long shared run early, where a sample does not look",
     [] { return sharedRunWithLeavers(3000, 400, 1); }},
    {"lines leave a long shared run early, several at each place",
     [] { return sharedRunWithLeavers(3000, 200, 7); }},
    {"most lines leave a long shared run at one place, the sampled ones stay",
     [] {
       // Staying lines at both alignments of the sample, and the last
       // line, since a partition that moves nothing left turns the range
       // round by one.
       Random random;
       Lines lines(3000, std::string(300, 'r'));
       const std::size_t step = lines.size() / 64;
       for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
         if (i % step != 0 && (i + 1) % step != 0)
           lines[i][100] = 'q';
       }
       for (std::string& line : lines)
         line += randomBytes(random, 3, 'a', 'z');
       return lines;
     }},
    {"cuts of one long run, lengths uniform",
     [] {
       Random random;
       return cutsOfOneRun(random, 3000, 2000, 4, [](Random& r) { return r.below(2001); });
     }},
    {"cuts of one long run, lengths exponential",
     [] {
       Random random;
       return cutsOfOneRun(random, 3000, 4000, 4, [](Random& r) {
         return static_cast<std::size_t>(-500.0 * std::log(1.0 - r.below(1 << 20) / 1048576.0));
       });
     }},
    {"prefixes of one long run",
     [] {
       Random random;
       return cutsOfOneRun(random, 3000, 2000, 0, [](Random& r) { return r.below(2001); });
     }},
    {"groups, each of cuts of its own run",
     [] {
       Random random;
       Lines lines;
       for (int group = 0; group < 60; ++group) {
         const Lines cuts = cutsOfOneRun(random, 50, 400, 8 + random.below(17),
                                         [](Random& r) { return 50 + r.below(351); });
         lines.insert(lines.end(), cuts.begin(), cuts.end());
       }
       for (std::size_t i = lines.size(); i > 1; --i)
         std::swap(lines[i - 1], lines[random.below(i)]);
       return lines;
     }},
    {"shuffled staircase",
     [] {
       Lines lines;
       for (std::size_t k = 1; k <= 600; ++k)
         lines.push_back(std::string(k, 'a') + "b");
       Random random;
       for (std::size_t i = lines.size(); i > 1; --i)
         std::swap(lines[i - 1], lines[random.below(i)]);
       return lines;
     }},
    {"two values that share most of their bytes",
     [] {
       Random random;
       const std::string values[] = {std::string(40, 'v') + "passed",
                                     std::string(40, 'v') + "failed"};
       Lines lines(3000);
       for (std::string& line : lines)
         line = values[random.below(2)];
       return lines;
     }},
    {"lines differing only in their last byte",
     [] {
       Random random;
       Lines lines(2000, std::string(100, 'k'));
       for (std::string& line : lines)
         line.back() = static_cast<char>(random.below(256));
       return lines;
     }},
    {"prefixes of one another, NUL padded and not",
     [] {
       Lines lines;
       for (std::size_t length = 0; length <= 40; ++length) {
         lines.push_back(std::string(length, 'a'));
         lines.push_back(std::string(length, '\0'));
         lines.push_back("a" + std::string(length, '\0'));
         lines.push_back(std::string(length, '\xFF'));
       }
       Lines twice = lines;
       lines.insert(lines.end(), twice.rbegin(), twice.rend());
       return lines;
     }},
    {"lengths around the word sizes",
     [] {
       Random random;
       Lines lines;
       for (int round = 0; round < 200; ++round) {
         for (std::size_t length : {6u, 7u, 8u, 9u, 13u, 14u, 15u, 16u, 17u}) {
           std::string line(length, 'm');
           line[random.below(length)] = static_cast<char>('l' + random.below(3));
           lines.push_back(line);
         }
       }
       return lines;
     }},
    {"heavy duplicates",
     [] {
       const Lines pool = randomLines(7, 30);
       Random random;
       Lines lines(3000);
       for (std::string& line : lines)
         line = pool[random.below(pool.size())];
       return lines;
     }},
    {"a binary trie 24 levels deep: eight bytes shared, then a or b",
     [] { return trieLines(3000, 0); }},
    {"the same with a shared byte changed in one line of fifty",
     [] { return trieLines(3000, 50); }},
    {"empty lines among others",
     [] {
       Lines lines = randomLines(2000, 3, 0, 2);
       for (std::size_t i = 0; i < lines.size(); i += 3)
         lines[i].clear();
       return lines;
     }},
    {"the longest lines",
     [] {
       Random random;
       Lines lines(40, std::string(LineStore::kMaxLineLength, 'z'));
       for (std::string& line : lines)
         line[LineStore::kMaxLineLength - 1 - random.below(3)] = 'y';
       return lines;
     }},
};

Lines sortThroughStore(const Lines& input, int budget, SortWork* work = nullptr,
                       std::uint64_t seed = 1) {
  platform::FakeSystem system;
  LineStore store(system);
  for (const std::string& line : input) {
    const char* copy = store.copy(line);
    EXPECT_NE(copy, nullptr);
    EXPECT_TRUE(store.append(copy, line.size()));
  }
  sortLinesWithBudget(store, budget, work, seed);
  Lines output;
  for (const LineEntry& entry : store.entries())
    output.emplace_back(store.bytes(entry));
  return output;
}

TEST(LineSortTest, OrdersLikeAByteWiseReferenceOnAdversarialInputs) {
  // An unlimited budget takes the quicksort path; a small one forces the
  // radix fallback at every depth.
  for (const int budget : {std::numeric_limits<int>::max(), 1, 0}) {
    for (const SortCase& test : kCases) {
      const Lines input = test.make();
      const Lines output = sortThroughStore(input, budget);
      EXPECT_TRUE(output == sortedCopy(input)) << test.name << ", budget " << budget;
    }
  }
}

// The sum of the lines' distinguishing prefixes: each is one byte more
// than the longest run its line shares with another line (all of it for a
// line that another one equals or continues), which its neighbours in
// sorted order show.
std::uint64_t distinguishingBytes(const Lines& sorted) {
  const auto common = [](const std::string& a, const std::string& b) {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                    a.begin());
  };
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    std::size_t shared = 0;
    if (i > 0)
      shared = std::max(shared, common(sorted[i - 1], sorted[i]));
    if (i + 1 < sorted.size())
      shared = std::max(shared, common(sorted[i], sorted[i + 1]));
    total += std::min(shared + 1, sorted[i].size());
  }
  return total;
}

TEST(LineSortTest, ThePassesReadWithinTheDistinguishingPrefixesWhateverTheShape) {
  // Bytes found equal may be found again only by a sample and the pass
  // after it, and each visit takes a line a key word deeper: both stay
  // within a small multiple of the bytes that tell the lines apart,
  // however the lines are placed. Wrong guesses that cost a pass each
  // over a long shared run would multiply them. And however spread out
  // the places where lines leave a run they share, a pass leaves only a
  // small share of its lines to the next: a line is visited O(log n)
  // times per shared run. The radix fallback, forced at every depth,
  // changes none of it; nor do the random places of pivots and samples.
  for (const auto& [budget, seed] :
       {std::pair{std::numeric_limits<int>::max(), 1},
        std::pair{std::numeric_limits<int>::max(), 2}, std::pair{0, 3}}) {
    for (const SortCase& test : kCases) {
      const Lines input = test.make();
      SortWork work;
      const Lines output = sortThroughStore(input, budget, &work, seed);
      const std::uint64_t distinguishing = distinguishingBytes(output);
      EXPECT_LE(work.bytesCompared, 3 * distinguishing)
          << test.name << ", budget " << budget << ", seed " << seed;
      EXPECT_LE(7 * work.lineVisits, 2 * distinguishing)
          << test.name << ", budget " << budget << ", seed " << seed;
      const double perLine =
          static_cast<double>(work.lineVisits) / static_cast<double>(input.size());
      EXPECT_LE(perLine, test.sharedRuns * std::log2(static_cast<double>(input.size())))
          << test.name << ", budget " << budget << ", seed " << seed;
    }
  }
}

}  // namespace
}  // namespace linesort
