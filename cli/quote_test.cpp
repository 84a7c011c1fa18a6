#include "cli/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/unicode_printable.h"

namespace linesort::cli {
namespace {

using namespace std::string_literals;

TEST(QuoteValueTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"on", R"("on")"},
      {" ~!", R"(" ~!")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
      // Bytes that are not well-formed UTF-8, one escape each.
      {"\x80", R"("\x80")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe6\x97", R"("\xe6\x97")"},                  // cut short
      // Printable characters beyond ASCII pass unchanged.
      {"\xc3\xa9", "\"\xc3\xa9\""},                                  // é
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"e\xcc\x81", "\"e\xcc\x81\""},                                // combining acute accent
      {"\xe2\x82\xac\xc2\xbd", "\"\xe2\x82\xac\xc2\xbd\""},          // euro sign, one half
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600, a symbol
      // Other characters as \u or \U.
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen, a format character
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbf", R"("\uffff")"},          // noncharacter
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},  // musical format character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // last code point
      {"a\xc2\xa0\xff\xc3\xa9", "\"a\\u00a0\\xff\xc3\xa9\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quoteValue(c.value), c.quoted) << c.quoted;
}

TEST(IsPrintableTest, FollowsTheGeneralCategories) {
  struct Case {
    char32_t codePoint;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},    {U'~', true},    {0x1F, false},    {0x7F, false},   {0xA0, false},
      {0xA1, true},    {0xAD, false},   {0x0301, true},   {0x0378, false}, {0x3400, true},
      {0x4DBF, true},  {0x9FFF, true},  {0xAC00, true},   {0xD7A3, true},  {0xD800, false},
      {0xE000, false}, {0xFEFF, false}, {0xFFFD, true},   {0x1F600, true}, {0x1FAF8, true},
      {0x31350, true}, {0x323AF, true}, {0x323B0, false}, {0xE0100, true}, {0x10FFFF, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::isPrintable(c.codePoint), c.printable)
        << std::hex << static_cast<std::uint32_t>(c.codePoint);
}

}  // namespace
}  // namespace linesort::cli
