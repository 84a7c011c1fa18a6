#include "sorting/trim.h"

#include <array>
#include <cstddef>

#include "text/utf8.h"

namespace linesort {
namespace {

// Most lines begin and end in plain ASCII, so bytes below 0x80 are
// classified by lookup and only a byte of 0x80 or above at an end that is
// still white space costs a decode.
constexpr std::array<bool, 256> kAsciiWhiteSpace = [] {
  std::array<bool, 256> table{};
  for (const unsigned char byte : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20})
    table[byte] = true;
  return table;
}();

bool isWhiteSpaceUnit(const text::DecodedUnit& unit) {
  return unit.wellFormed && isWhiteSpace(unit.codePoint);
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

std::string_view trimWhiteSpace(std::string_view line) {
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
    const text::DecodedUnit unit = text::decodeFirst(bytes + start, bytes + size);
    if (!isWhiteSpaceUnit(unit))
      break;
    start += unit.length;
  }
  // An emptied line keeps its own start, so the result still points into
  // the bytes it was given and never one past their end.
  if (start == size)
    return line.substr(0, 0);

  // The unit at `start` is not white space, so the back scan stops at or
  // after its end and decodes only the range from `start` on.
  std::size_t stop = size;
  while (stop > start) {
    const unsigned char byte = bytes[stop - 1];
    if (byte < 0x80) {
      if (!kAsciiWhiteSpace[byte])
        break;
      --stop;
      continue;
    }
    const text::DecodedUnit unit = text::decodeLast(bytes + start, bytes + stop);
    if (!isWhiteSpaceUnit(unit))
      break;
    stop -= unit.length;
  }
  return line.substr(start, stop - start);
}

}  // namespace linesort
