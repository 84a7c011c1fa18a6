// Test helper: shows bytes as hex, so that a failing case names its exact
// input even when the bytes are not printable.
#pragma once

#include <string>
#include <string_view>

namespace linesort::text {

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

}  // namespace linesort::text
