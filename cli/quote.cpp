/*
 * Quotes a byte string by decoding it one unit at a time and choosing for each between copying it
 * and escaping it. Ill-formed input is tested first, so code points are judged only for
 * well-formed units; ASCII comes next because it has short escapes of its own.
 */
#include "cli/quote.h"

#include "text/unicode_printable.h"
#include "text/utf8.h"

namespace linesort::cli {
namespace {

// Works from the highest digit down, which keeps leading zeros: 0x85 with 4 digits gives 0085.
void appendHex(std::string& out, char32_t value, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kDigits[(value >> shift) & 0xF];
}

// The short escape of an ASCII control, or 0 when it has none.
char shortEscape(char32_t codePoint) {
  switch (codePoint) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

void appendAscii(std::string& out, char32_t codePoint) {
  if (codePoint == '"' || codePoint == '\\') {
    out += '\\';
    out += static_cast<char>(codePoint);
  } else if (const char escape = shortEscape(codePoint)) {
    out += '\\';
    // For example, 0x1B has no short escape and becomes \x1b.
    out += escape;
  } else if (codePoint < 0x20 || codePoint == 0x7F) {
    out += "\\x";
    appendHex(out, codePoint, 2);
  } else {
    out += static_cast<char>(codePoint);
  }
}

}  // namespace

std::string quoteValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  const auto* next = reinterpret_cast<const unsigned char*>(value.data());
  const auto* const end = next + value.size();
  while (next < end) {
    const text::DecodedUnit unit = text::decodeFirst(next, end);
    // Writes just the byte at `next`, and so relies on an ill-formed unit having length 1; a
    // longer one would lose bytes.
    if (!unit.wellFormed) {
      out += "\\x";
      appendHex(out, *next, 2);
    } else if (unit.codePoint < 0x80) {
      appendAscii(out, unit.codePoint);
    } else if (text::isPrintable(unit.codePoint)) {
      out.append(reinterpret_cast<const char*>(next), unit.length);
    } else if (unit.codePoint < 0x10000) {
      out += "\\u";
      appendHex(out, unit.codePoint, 4);
    } else {
      out += "\\U";
      appendHex(out, unit.codePoint, 8);
    }
    next += unit.length;
  }
  out += '"';
  return out;
}

}  // namespace linesort::cli
