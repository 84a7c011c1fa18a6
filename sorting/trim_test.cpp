#include "sorting/trim.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sorting/trim_reference.h"
#include "sorting/white_space.h"
#include "text/test_bytes.h"

namespace linesort {
namespace {

using namespace std::string_literals;

using text::hex;

reference::Range rangeOf(std::string_view line, std::string_view result) {
  return {static_cast<std::size_t>(result.data() - line.data()), result.size()};
}

struct TrimCase {
  const char* what;
  std::string line;
  std::string kept;
};

TEST(TrimWhiteSpace, Cases) {
  const TrimCase cases[] = {
      {"empty line", "", ""},
      {"ASCII white space only", " \t \r ", ""},
      {"mixed white space only", " \t\xC2\xA0\xE3\x80\x80 \xC2\xA0\t", ""},
      {"tab, line tabulation, form feed, CR at both ends", "\t\v\f\r x \r\f\v\t", "x"},
      {"inner white space stays", "\tone   two  ", "one   two"},
      {"carriage return inside stays", "a\rb\r", "a\rb"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
      {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"line separator", "\xE2\x80\xA8x\xE2\x80\xA8", "x"},
      {"hair space", "\xE2\x80\x8Ax\xE2\x80\x8A", "x"},
      {"next line, ogham, narrow, medium, paragraph",
       "\xC2\x85\xE1\x9A\x80\xE2\x80\xAF x \xE2\x81\x9F\xE2\x80\xA9", "x"},
      {"ASCII and multi-byte interleaved", " \xC2\xA0 \tx\t \xE3\x80\x80 ", "x"},
      {"lone A0 shields the space behind it", "\xA0 word", "\xA0 word"},
      {"lone 85 at the end", "word \x85", "word \x85"},
      {"malformed byte stops its own side only", "  \xFF  ", "\xFF"},
      {"lone continuation before white space", "\x80\xE3\x80\x80", "\x80"},
      {"extra continuation after white space", "x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
      {"broken lead before white space", "x\xE2\xC2\xA0", "x\xE2"},
      {"byte order mark and the space after it stay", "\xEF\xBB\xBF x ", "\xEF\xBB\xBF x"},
      {"zero width space and word joiner stay", "\xE2\x80\x8B x \xE2\x81\xA0",
       "\xE2\x80\x8B x \xE2\x81\xA0"},
      {"Mongolian vowel separator stays", "\xE1\xA0\x8E x \xE1\xA0\x8E",
       "\xE1\xA0\x8E x \xE1\xA0\x8E"},
      {"overlong C0 A0 stays", " \xC0\xA0 ", "\xC0\xA0"},
      {"overlong three- and four-byte forms stay", "\xE0\x82\xA0x\xF0\x83\x80\x80",
       "\xE0\x82\xA0x\xF0\x83\x80\x80"},
      {"sequence cut short by the end", "word\xE3\x80", "word\xE3\x80"},
      {"sequence broken at the front", "\xE3\x80 word", "\xE3\x80 word"},
      {"00 and 1C to 1F stay", "\x00\x1C\x1D x\x1E\x1F"s, "\x00\x1C\x1D x\x1E\x1F"s},
      {"broken sequence inside passes unchanged", " a\xE3\x80z ", "a\xE3\x80z"},
      {"white space after stray continuation bytes", "x\x80\x80\xE2\x80\x80", "x\x80\x80"},
      {"white space after a sequence cut short", "\xE3\x80\xC2\xA0", "\xE3\x80"},
      {"four-per-em space ends like next line", "\xC2\x85x\xE2\x80\x85", "x"},
      {"dagger is not a space", "\xE2\x80\xA0x\xE2\x80\xA0", "\xE2\x80\xA0x\xE2\x80\xA0"},
      {"continuation bytes alone", "\x80\x80", "\x80\x80"},
  };
  for (const TrimCase& c : cases) {
    const std::string_view line = c.line;
    const std::string_view result = trimWhiteSpace(line);
    EXPECT_EQ(hex(result), hex(c.kept)) << c.what;
    // The result is a range of the given bytes, not a copy.
    EXPECT_GE(result.data(), line.data()) << c.what;
    EXPECT_LE(result.data() + result.size(), line.data() + line.size()) << c.what;
  }
}

std::string utf8(char32_t codePoint) {
  std::string bytes;
  text::appendUtf8(bytes, codePoint);
  return bytes;
}

TEST(TrimWhiteSpace, RemovesExactlyTheListedCodePoints) {
  // Every code point alone, between letters, and as a run long enough for
  // the sixteen-byte windows at both ends: the tables and masks that
  // trimming makes of the list must agree with the list itself.
  for (char32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
      continue;
    const std::string unit = utf8(codePoint);
    std::string run;
    while (run.size() < 40)
      run += unit;
    const bool white = reference::isWhiteSpace(codePoint);
    const std::string framed = "x" + unit + "x";
    const std::string longRuns = run + "x" + run;
    const struct {
      std::string_view line;
      std::string_view kept;
    } checks[] = {
        {unit, white ? "" : std::string_view(unit)},
        {framed, framed},
        {longRuns, white ? "x" : std::string_view(longRuns)},
    };
    for (const auto& check : checks) {
      ASSERT_EQ(hex(trimWhiteSpace(check.line)), hex(check.kept))
          << "U+" << std::hex << static_cast<std::uint32_t>(codePoint);
    }
  }
}

// Bytes that sit on the edges of white-space sequences, of well-formed
// ranges and of the ASCII fast path.
constexpr unsigned char kTellingBytes[] = {
    0x20, 0x09, 0x0D, 0x41, 0x80, 0x85, 0xA0, 0xC2, 0xE2, 0xE3, 0x9A,
    0xBF, 0xFF, 0xF0, 0xE1, 0x81, 0x9F, 0xED, 0xA8, 0x90, 0x8A, 0xC0,
};

// Whole sequences as well as single bytes, so long runs of multi-byte
// white space and near misses reach both ends.
const std::string kPieces[] = {
    " ",
    "\t",
    "\r",
    "\xC2\xA0",
    "\xC2\x85",
    "\xE3\x80\x80",
    "\xE2\x80\xA8",
    "\xE2\x80\x8A",
    "\xE1\x9A\x80",
    "\xE2\x81\x9F",
    "\xE2\x80\x8B",
    "\xEF\xBB\xBF",
    "\xE3\x80",
    "\xC0\xA0",
    "\xED\xA0\x80",
    "\xF0\x90\x80\x80",
    "\xF4\x90\x80\x80",
    "a",
    "\x80",
    "\xA0",
};

void expectMatchesReference(const std::string& line) {
  const std::string_view result = trimWhiteSpace(line);
  ASSERT_EQ(rangeOf(line, result), reference::trim(line)) << hex(line);
}

TEST(TrimWhiteSpace, MatchesReferenceOnAllShortStrings) {
  text::forEachString(kTellingBytes, 5, [](const std::string& line) {
    expectMatchesReference(line);
    return !::testing::Test::HasFatalFailure();
  });
}

TEST(TrimWhiteSpace, MatchesReferenceOnEveryThreeBytesAfterAWhiteSpaceLead) {
  // Every form of multi-byte white space, every near miss and every
  // malformed neighbour of one, at either end and alone.
  for (const unsigned lead : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) {
    for (unsigned second = 0; second < 256; ++second) {
      for (unsigned third = 0; third < 256; ++third) {
        const std::string bytes = {static_cast<char>(lead), static_cast<char>(second),
                                   static_cast<char>(third)};
        for (const std::string& line : {bytes, "x" + bytes, bytes + "x", " " + bytes + " "}) {
          expectMatchesReference(line);
          if (HasFatalFailure())
            return;
        }
      }
    }
  }
}

TEST(TrimWhiteSpace, MatchesReferenceWhereARunMeetsTheEdgeOfSixteenBytes) {
  // Long lines are trimmed sixteen bytes at a time: runs of each kind of
  // white space from none to 60 bytes, then every piece, at the front, at
  // the back and at both, around bodies short and long.
  const std::string fillers[] = {" ", "\xC2\xA0", "\xE3\x80\x80"};
  const std::string bodies[] = {"", "x", std::string(20, 'x'),
                                "\xE4\xB8\x80" + std::string(17, 'x')};
  for (const std::string& filler : fillers) {
    for (std::size_t count = 0; count <= 60 / filler.size(); ++count) {
      std::string run;
      for (std::size_t i = 0; i < count; ++i)
        run += filler;
      for (const std::string& piece : kPieces) {
        for (const std::string& body : bodies) {
          const std::string front = run + piece;
          const std::string back = piece + run;
          for (const std::string& line : {front + body, body + back, front + body + back}) {
            expectMatchesReference(line);
            if (HasFatalFailure())
              return;
          }
        }
      }
    }
  }
}

TEST(TrimWhiteSpace, MatchesReferenceOnRandomLines) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<std::size_t> lengthOf(0, 16);
  std::uniform_int_distribution<std::size_t> pieceOf(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> byteOf(0, 255);
  std::uniform_int_distribution<int> kindOf(0, 2);
  std::string line;
  for (int round = 0; round < 200000; ++round) {
    line.clear();
    for (std::size_t n = lengthOf(random); n > 0; --n) {
      switch (kindOf(random)) {
        case 0:
          line += kPieces[pieceOf(random)];
          break;
        case 1:
          line += static_cast<char>(kTellingBytes[byteOf(random) % std::size(kTellingBytes)]);
          break;
        default:
          line += static_cast<char>(byteOf(random));
          break;
      }
    }
    expectMatchesReference(line);
    if (HasFatalFailure())
      return;
  }
}

TEST(TrimWhiteSpace, MatchesReferenceOnLongRunsOfMixedWhiteSpace) {
  // Runs of up to 80 units of every kind of white space at both ends,
  // across several windows, with now and then a piece that is not white
  // space inside them, so that a run stops at every place of a window.
  std::vector<std::string> white;
  for (const char32_t codePoint : kWhiteSpaceCodePoints)
    white.push_back(utf8(codePoint));
  std::mt19937 random(20261225);
  std::uniform_int_distribution<std::size_t> unitsOf(0, 80);
  std::uniform_int_distribution<std::size_t> whiteOf(0, white.size() - 1);
  std::uniform_int_distribution<std::size_t> pieceOf(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> oneIn(0, 40);
  const auto run = [&] {
    std::string bytes;
    for (std::size_t n = unitsOf(random); n > 0; --n)
      bytes += oneIn(random) == 0 ? kPieces[pieceOf(random)] : white[whiteOf(random)];
    return bytes;
  };
  for (int round = 0; round < 50000; ++round) {
    std::string body;
    for (std::size_t n = unitsOf(random) % 8; n > 0; --n)
      body += kPieces[pieceOf(random)];
    expectMatchesReference(run() + body + run());
    if (HasFatalFailure())
      return;
  }
}

}  // namespace
}  // namespace linesort
