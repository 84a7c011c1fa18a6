#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace linesort::platform {
namespace {

std::string hex(std::u16string_view units) {
  std::string out;
  for (const char16_t unit : units) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(unit));
    out += buffer;
  }
  return out;
}

struct RoundTrip {
  std::u16string units;
  std::string bytes;
};

// Both directions, exactly: the bytes are what the core sees of a name,
// the units what the file system gets back.
TEST(WideTextTest, ConvertsLosslesslyBothWays) {
  const RoundTrip cases[] = {
      {u"", ""},
      {u"names.txt", "names.txt"},
      {u"Gr\u00FC\u00DFe",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\uFFFD\U0010FFFF", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates, alone, reversed, and at either end.
      {std::u16string(1, char16_t{0xD800}), "\xED\xA0\x80"},
      {std::u16string(1, char16_t{0xDFFF}), "\xED\xBF\xBF"},
      {std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, "\xED\xB0\x80\xED\xA0\x80"},
      {std::u16string{u'a', char16_t{0xD83D}}, "a\xED\xA0\xBD"},
      {std::u16string{char16_t{0xDE00}, u'b'},
       "\xED\xB8\x80"
       "b"},
  };
  for (const RoundTrip& c : cases) {
    EXPECT_EQ(wtf8FromUtf16(c.units), c.bytes) << hex(c.units);
    EXPECT_EQ(hex(utf16FromWtf8(c.bytes)), hex(c.units)) << hex(c.units);
  }
}

struct Malformed {
  std::string bytes;
  std::u16string units;
};

TEST(WideTextTest, ReplacesEachIllFormedPart) {
  const Malformed cases[] = {
      {"\x80", u"\uFFFD"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},      // cut at the end
      {"\xE6\x97", u"\uFFFD"},  // one part, not two
      {"\xE6\x97"
       "x",
       u"\uFFFDx"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},
  };
  for (const Malformed& c : cases)
    EXPECT_EQ(hex(utf16FromWtf8(c.bytes)), hex(c.units)) << c.bytes;
}

}  // namespace
}  // namespace linesort::platform
