// Helpers for tests and fuzzers that work on raw bytes: showing them,
// encoding code points, and walking every short string of an alphabet.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace linesort::text {

// Bytes as hex, so that a failing case names its exact input even when the
// bytes are not printable.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (!text.empty())
      text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// Appends the UTF-8 form of `c`, written out independently of the decoder
// under test. Surrogates are encoded like any other value.
inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Calls `visit` with every string of up to `maxLength` bytes drawn from
// `alphabet`, shortest first, until it answers false.
template <typename Visit>
void forEachString(std::span<const unsigned char> alphabet, std::size_t maxLength, Visit visit) {
  std::vector<std::size_t> digits;
  std::string bytes;
  for (std::size_t length = 0; length <= maxLength; ++length) {
    digits.assign(length, 0);
    bytes.assign(length, '\0');
    for (;;) {
      for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(alphabet[digits[i]]);
      if (!visit(static_cast<const std::string&>(bytes)))
        return;
      std::size_t i = 0;
      while (i < length && ++digits[i] == alphabet.size())
        digits[i++] = 0;
      if (i == length)
        break;
    }
  }
}

}  // namespace linesort::text
