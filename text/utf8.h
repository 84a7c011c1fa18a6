// A bounded UTF-8 decoder, shared by trimming and by the quoting of
// command-line values.
//
// Both directions take an explicit end, never read outside [begin, end),
// and split a byte string into the same units: a well-formed sequence of
// one to four bytes (no overlong forms, no surrogates, nothing above
// U+10FFFF), or a single byte that does not begin one.
#pragma once

#include <cstddef>

namespace linesort::text {

struct DecodedUnit {
  char32_t codePoint = 0;  // meaningful only when `wellFormed`
  std::size_t length = 0;  // 1..4 bytes; 0 only for an empty range
  bool wellFormed = false;
};

// The unit that starts at `begin`.
[[nodiscard]] DecodedUnit decodeFirst(const unsigned char* begin, const unsigned char* end);

// The unit that ends at `end`: the well-formed sequence ending exactly
// there, else the last byte alone.
[[nodiscard]] DecodedUnit decodeLast(const unsigned char* begin, const unsigned char* end);

}  // namespace linesort::text
