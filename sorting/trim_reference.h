// A deliberately plain trimming, for tests and the fuzzer to hold the real
// one against: it cuts the whole line into units from the front with its own
// decoding, by code point value rather than by byte ranges, and then drops
// white-space units from both ends of that list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "sorting/white_space.h"

namespace linesort::reference {

struct Unit {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool whiteSpace = false;
};

// Whether `codePoint` is white space, by the list itself.
inline bool isWhiteSpace(char32_t codePoint) {
  return std::find(std::begin(kWhiteSpaceCodePoints), std::end(kWhiteSpaceCodePoints), codePoint) !=
         std::end(kWhiteSpaceCodePoints);
}

// The length of the well-formed sequence at `offset`, or 0 when the byte
// there does not begin one.
inline std::size_t sequenceLength(std::string_view bytes, std::size_t offset, char32_t& codePoint) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byteAt(offset);
  std::size_t length = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, smallest = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, smallest = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, smallest = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() - offset < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byteAt(offset + i);
    if ((next & 0xC0) != 0x80)
      return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return 0;
  return length;
}

inline std::vector<Unit> units(std::string_view bytes) {
  std::vector<Unit> result;
  for (std::size_t offset = 0; offset < bytes.size();) {
    char32_t codePoint = 0;
    const std::size_t length = sequenceLength(bytes, offset, codePoint);
    if (length == 0) {
      result.push_back({offset, 1, false});
      offset += 1;
    } else {
      result.push_back({offset, length, isWhiteSpace(codePoint)});
      offset += length;
    }
  }
  return result;
}

// The kept range as offset and length; an emptied line gives {0, 0}.
struct Range {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const Range&) const = default;
};

inline Range trim(std::string_view line) {
  const std::vector<Unit> all = units(line);
  std::size_t first = 0;
  std::size_t last = all.size();
  while (first < last && all[first].whiteSpace)
    ++first;
  while (last > first && all[last - 1].whiteSpace)
    --last;
  if (first == last)
    return {};
  const std::size_t begin = all[first].offset;
  const std::size_t end = all[last - 1].offset + all[last - 1].length;
  return {begin, end - begin};
}

}  // namespace linesort::reference
