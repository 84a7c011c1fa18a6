/*
 * Tests the two decoders in three ways: against a table of hand-written cases, against every code
 * point up to U+10FFFF, and against each other. Results pass through `seen` into comparable
 * values, which gtest prints through the `PrintTo` overloads. For the mutual check, a string is
 * cut into units once by repeated `decodeFirst` and once by repeated `decodeLast`, and the two
 * lists must be equal. That check needs no expected values, so it can run over exhaustive short
 * strings and random longer ones.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/test_bytes.h"

namespace linesort::text {
namespace {

// The pointer refers to the caller's storage, so that storage must outlive every use of the
// result.
const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// A unit as comparable values; a code point counts only when well formed.
struct Seen {
  char32_t codePoint;
  std::size_t length;
  bool wellFormed;
  bool operator==(const Seen&) const = default;
};

// Zeroing the code point of a malformed unit keeps a value the decoder calls meaningless from
// deciding a comparison.
Seen seen(const DecodedUnit& unit) {
  return {unit.wellFormed ? unit.codePoint : 0, unit.length, unit.wellFormed};
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of `Seen`. The
// stream goes back to decimal before the length is written.
void PrintTo(const Seen& s, std::ostream* out) {
  *out << "{U+" << std::hex << static_cast<unsigned long>(s.codePoint) << std::dec << ", length "
       << s.length << (s.wellFormed ? ", well formed}" : ", lone}");
}

constexpr Seen kLone{0, 1, false};

struct DecodeCase {
  const char* what;
  std::string_view bytes;
  Seen first;
  Seen last;
};

TEST(Utf8, DecodesFirstAndLastUnit) {
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length of the literal, so the NUL case is one byte and not an empty
  // string. In the broken third byte case the literal is split because `A` would otherwise be read
  // as another digit of the hex escape.
  const DecodeCase cases[] = {
      {"empty range", ""sv, {0, 0, false}, {0, 0, false}},
      {"ASCII", "A"sv, {0x41, 1, true}, {0x41, 1, true}},
      {"NUL", "\x00"sv, {0, 1, true}, {0, 1, true}},
      {"two bytes", "\xC2\xA0"sv, {0xA0, 2, true}, {0xA0, 2, true}},
      {"three bytes", "\xE3\x80\x80"sv, {0x3000, 3, true}, {0x3000, 3, true}},
      {"four bytes", "\xF0\x90\x80\x80"sv, {0x10000, 4, true}, {0x10000, 4, true}},
      {"highest code point", "\xF4\x8F\xBF\xBF"sv, {0x10FFFF, 4, true}, {0x10FFFF, 4, true}},
      {"last before surrogates", "\xED\x9F\xBF"sv, {0xD7FF, 3, true}, {0xD7FF, 3, true}},
      {"overlong two bytes", "\xC0\xA0"sv, kLone, kLone},
      {"overlong C1", "\xC1\xBF"sv, kLone, kLone},
      {"overlong three bytes", "\xE0\x9F\xBF"sv, kLone, kLone},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"sv, kLone, kLone},
      {"surrogate", "\xED\xA0\x80"sv, kLone, kLone},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, kLone, kLone},
      {"F5 lead", "\xF5\x80\x80\x80"sv, kLone, kLone},
      {"FF", "\xFF"sv, kLone, kLone},
      {"lone continuation", "\x80"sv, kLone, kLone},
      {"continuation run", "\x80\x80\x80\x80\x80"sv, kLone, kLone},
      {"cut short", "\xE3\x80"sv, kLone, kLone},
      {"four cut short", "\xF0\x90\x80"sv, kLone, kLone},
      {"broken third byte",
       "\xE3\x80"
       "A"sv,
       kLone,
       {0x41, 1, true}},
      {"continuation after a sequence", "\xE3\x80\x80\x80"sv, {0x3000, 3, true}, kLone},
      {"sequence after a byte", "x\xE3\x80\x80"sv, {0x78, 1, true}, {0x3000, 3, true}},
      {"broken lead before a sequence", "\xE2\xC2\xA0"sv, kLone, {0xA0, 2, true}},
  };
  for (const DecodeCase& c : cases) {
    const unsigned char* begin = bytesOf(c.bytes);
    const unsigned char* end = begin + c.bytes.size();
    EXPECT_EQ(seen(decodeFirst(begin, end)), c.first) << c.what << ": " << hex(c.bytes);
    EXPECT_EQ(seen(decodeLast(begin, end)), c.last) << c.what << ": " << hex(c.bytes);
  }
}

TEST(Utf8, StaysInsideTheRange) {
  // A whole sequence lies in the buffer, but only part of it in the range.
  const unsigned char* space = bytesOf("\xE3\x80\x80");
  // E3 announces three bytes but only two are in range, so it stands alone. In the next check the
  // range starts after E3, so the backward walk must stop at a continuation byte.
  EXPECT_EQ(seen(decodeFirst(space, space + 2)), kLone);
  EXPECT_EQ(seen(decodeLast(space + 1, space + 3)), kLone);
}

TEST(Utf8, DecodesEveryCodePointFromBothSides) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string bytes;
    appendUtf8(bytes, c);
    const unsigned char* begin = bytesOf(bytes);
    const unsigned char* end = begin + bytes.size();
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    // A surrogate such as U+D800 is encoded as ED A0 80. ED does not allow A0 as second byte, so
    // the front yields ED alone and the back yields 80 alone.
    const Seen expected = surrogate ? kLone : Seen{c, bytes.size(), true};
    ASSERT_EQ(seen(decodeFirst(begin, end)), expected) << hex(bytes);
    ASSERT_EQ(seen(decodeLast(begin, end)), expected) << hex(bytes);
  }
}

struct Split {
  std::size_t offset;
  Seen unit;
  bool operator==(const Split&) const = default;
};

void PrintTo(const Split& s, std::ostream* out) {
  *out << "@" << s.offset << " ";
  PrintTo(s.unit, out);
}

std::vector<Split> splitFromFront(std::string_view bytes) {
  std::vector<Split> units;
  const unsigned char* begin = bytesOf(bytes);
  const unsigned char* end = begin + bytes.size();
  for (const unsigned char* at = begin; at < end;) {
    const DecodedUnit unit = decodeFirst(at, end);
    units.push_back({static_cast<std::size_t>(at - begin), seen(unit)});
    // The loop ends because a non-empty range always gives a length of at least 1.
    at += unit.length;
  }
  return units;
}

std::vector<Split> splitFromBack(std::string_view bytes) {
  std::vector<Split> units;
  const unsigned char* begin = bytesOf(bytes);
  for (const unsigned char* at = begin + bytes.size(); at > begin;) {
    const DecodedUnit unit = decodeLast(begin, at);
    at -= unit.length;
    // Units are found last to first, so each goes to the front to match the order of
    // `splitFromFront`. The offset is taken after `at` has moved back to the start of the unit.
    units.insert(units.begin(), {static_cast<std::size_t>(at - begin), seen(unit)});
  }
  return units;
}

// Leads of each length, the edges of the allowed second-byte ranges, and
// bytes that never lead.
constexpr unsigned char kEdgeBytes[] = {
    0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
    0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF,
};

// `ASSERT_EQ` returns from its function without a value, so it cannot stand in the lambda below,
// which returns bool.
void expectSameSplitFromBothEnds(const std::string& bytes) {
  ASSERT_EQ(splitFromBack(bytes), splitFromFront(bytes)) << hex(bytes);
}

TEST(Utf8, SplitsTheSameFromBothEndsOnAllShortStrings) {
  // Five bytes leave room for the longest sequence plus one stray byte. With 18 edge bytes this
  // makes 2,000,719 strings, the empty one included.
  forEachString(kEdgeBytes, 5, [](const std::string& bytes) {
    expectSameSplitFromBothEnds(bytes);
    // A fatal failure only leaves the helper, so the walk has to be stopped here, at the first and
    // therefore shortest failing string.
    return !::testing::Test::HasFatalFailure();
  });
}

TEST(Utf8, SplitsTheSameFromBothEndsOnRandomStrings) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> lengthOf(0, 24);
  std::uniform_int_distribution<int> byteOf(0, 255);
  std::string bytes;
  for (int round = 0; round < 100000; ++round) {
    bytes.resize(lengthOf(random));
    for (char& byte : bytes) {
      // Mostly bytes at or above 0x80, where the splitting is at stake.
      const int value = byteOf(random);
      // Values 32 to 127 gain the high bit, so 0x41 becomes 0xC1. About one byte in eight stays
      // below 0x80.
      byte = static_cast<char>(value < 32 ? value : 0x80 | value);
    }
    ASSERT_EQ(splitFromBack(bytes), splitFromFront(bytes)) << hex(bytes);
  }
}

}  // namespace
}  // namespace linesort::text
