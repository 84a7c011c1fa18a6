// Quotes arbitrary bytes and checks what a reader of the message relies
// on: the quoted text is well-formed UTF-8 without raw control bytes, and
// undoing its escapes gives back exactly the bytes that were quoted.
// Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/quote.h"
#include "text/test_bytes.h"

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "quoting: %s\n", what);
    std::abort();
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isWellFormed(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 1;
    std::uint32_t value = lead;
    // The lowest code point that needs this length. A smaller result is an overlong form: E0 80 AF
    // decodes to 0x2F, below 0x800, and is refused.
    std::uint32_t smallest = 0;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, smallest = 0x10000;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0x80) {
      // Continuation bytes, C0, C1 and everything from F5 up cannot start a character.
      return false;
    }
    // Must come before the loop, which reads the continuation bytes without checking the end of
    // the text.
    if (text.size() - at < length)
      return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    at += length;
  }
  return true;
}

// Accepts lowercase digits only, so an escape written in uppercase counts as malformed. The
// longest escape has eight digits, which exactly fill the 32 bits.
std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char digit : digits) {
    if (digit >= '0' && digit <= '9')
      value = value * 16 + static_cast<std::uint32_t>(digit - '0');
    else if (digit >= 'a' && digit <= 'f')
      value = value * 16 + static_cast<std::uint32_t>(digit - 'a' + 10);
    else
      return std::nullopt;
  }
  return value;
}

// The bytes that a quoted text stands for, or nothing when it is not one.
std::optional<std::string> unquote(std::string_view quoted) {
  // The size test keeps a lone quote from passing as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const char next = body[at];
    // An unescaped quote here would end the value early for a reader.
    if (next == '"')
      return std::nullopt;
    if (next != '\\') {
      out += next;
      ++at;
      continue;
    }
    // A backslash at the end of the body would escape the closing quote.
    if (at + 1 >= body.size())
      return std::nullopt;
    const char kind = body[at + 1];
    at += 2;
    std::size_t digits = 0;
    // The simple escapes `continue` with the next round of the loop; those that `break` go on to
    // read their hexadecimal digits below.
    switch (kind) {
      case '"':
      case '\\':
        out += kind;
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    // substr would quietly return fewer digits, and a truncated escape would pass.
    if (body.size() - at < digits)
      return std::nullopt;
    const std::optional<std::uint32_t> value = hexValue(body.substr(at, digits));
    at += digits;
    if (!value)
      return std::nullopt;
    if (kind == 'x')
      out += static_cast<char>(*value);
    else
      linesort::text::appendUtf8(out, static_cast<char32_t>(*value));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string quoted = linesort::cli::quoteValue(value);
  check(isWellFormed(quoted), "the quoted text is not well-formed UTF-8");
  for (const char byte : quoted)
    check(static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7F, "a raw control byte");
  const std::optional<std::string> back = unquote(quoted);
  // Has to come before the next check, which dereferences `back`.
  check(back.has_value(), "the quoted text has a malformed escape");
  check(*back == value, "unquoting does not give back the value");
  return 0;
}
