#include "sorting/trim.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace linesort {
namespace {

// Most lines begin and end in plain ASCII, so bytes below 0x80 are
// classified by lookup.
constexpr std::array<bool, 256> kAsciiWhiteSpace = [] {
  std::array<bool, 256> table{};
  for (const unsigned char byte : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20})
    table[byte] = true;
  return table;
}();

// The rest of the white space is 19 code points, whose UTF-8 forms are C2
// and one byte or E1, E2 or E3 and two. So the unit at an end is white
// space exactly when the bytes there are one of these forms, and any other
// unit, a character or a byte that is not well-formed UTF-8, stops the
// trimming: no decoding is needed.
//
// Of the three-byte forms, all but three are E2 80 and a third byte, which
// one word of bits tells.
constexpr std::uint64_t kAfterE280 = 0x7FF                        // U+2000 to U+200A
                                     | std::uint64_t{1} << 0x28   // U+2028
                                     | std::uint64_t{1} << 0x29   // U+2029
                                     | std::uint64_t{1} << 0x2F;  // U+202F

bool isThreeByteWhiteSpace(unsigned char lead, unsigned char second, unsigned char third) {
  if (lead == 0xE2 && second == 0x80)
    return third >= 0x80 && third < 0xC0 && (kAfterE280 >> (third - 0x80) & 1) != 0;
  const std::uint32_t form = std::uint32_t{lead} << 16 | std::uint32_t{second} << 8 | third;
  return form == 0xE2819F      // U+205F
         || form == 0xE38080   // U+3000
         || form == 0xE19A80;  // U+1680
}

// The length of the white-space unit that `begin` starts, or 0. A form
// found there is the unit, since a well-formed sequence is the unit that
// its first byte begins.
std::size_t whiteSpaceAtFront(const unsigned char* begin, const unsigned char* end) {
  const unsigned char lead = begin[0];
  const std::ptrdiff_t size = end - begin;
  if (lead == 0xC2)
    return size >= 2 && (begin[1] == 0x85 || begin[1] == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (size < 3 || lead < 0xE1 || lead > 0xE3)
    return 0;
  return isThreeByteWhiteSpace(lead, begin[1], begin[2]) ? 3 : 0;
}

// The length of the white-space unit that ends at `end`, or 0. A form that
// ends there is the range's last unit: the last unit is the well-formed
// sequence that ends exactly at the end, which begins at the nearest byte
// before it that is not a continuation byte, and every form is a lead byte
// and continuation bytes. Nor can the form's lead be the middle of a unit
// that the range splits from its front, as no sequence holds a lead byte
// after its first.
std::size_t whiteSpaceAtBack(const unsigned char* begin, const unsigned char* end) {
  const unsigned char last = end[-1];
  const std::ptrdiff_t size = end - begin;
  if ((last == 0x85 || last == 0xA0) && size >= 2 && end[-2] == 0xC2)
    return 2;
  if (size < 3)
    return 0;
  return isThreeByteWhiteSpace(end[-3], end[-2], last) ? 3 : 0;
}

}  // namespace

bool isWhiteSpace(char32_t codePoint) {
  switch (codePoint) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trimWhiteSpaceAtEnds(std::string_view line) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t size = line.size();

  std::size_t start = 0;
  while (start < size) {
    const unsigned char byte = bytes[start];
    if (byte < 0x80) {
      if (!kAsciiWhiteSpace[byte])
        break;
      ++start;
      continue;
    }
    const std::size_t length = whiteSpaceAtFront(bytes + start, bytes + size);
    if (length == 0)
      break;
    start += length;
  }
  // An emptied line keeps its own start, so the result still points into
  // the bytes it was given and never one past their end.
  if (start == size)
    return line.substr(0, 0);

  // The unit at `start` is not white space, so the back scan stops at or
  // after its end and looks only at the range from `start` on.
  std::size_t stop = size;
  while (stop > start) {
    const unsigned char byte = bytes[stop - 1];
    if (byte < 0x80) {
      if (!kAsciiWhiteSpace[byte])
        break;
      --stop;
      continue;
    }
    const std::size_t length = whiteSpaceAtBack(bytes + start, bytes + stop);
    if (length == 0)
      break;
    stop -= length;
  }
  return line.substr(start, stop - start);
}

}  // namespace linesort
