#include "sorting/trim.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LINESORT_TRIM_WINDOWS 1
#endif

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

#if LINESORT_TRIM_WINDOWS
// Where white space of several kinds meets the ends at random, a loop
// over units mispredicts the kind of nearly every unit and its own end.
// So the units of a window of 16 bytes at an end are found at once: a
// mask of the positions where each form begins (or ends), every byte that
// the forms cover, and the first byte that none covers. That byte is where
// the run of white space stops: the units of the run tile the bytes before
// it, and a form can neither begin inside another form (its bytes after
// the first are continuation bytes, which begin no form) nor end inside
// one: a form ends in ASCII or in a continuation byte, the only
// continuation byte inside a form is the middle one of a three-byte form,
// after its lead byte, and the forms that end in such a byte (80 or 81)
// have a continuation byte before it, not a lead.
constexpr std::size_t kWindow = 16;
static_assert(kWindow == 16, "a window is one 16-bit mask");
// A three-byte form at the window's last place reads two bytes past it.
constexpr std::size_t kWindowReach = kWindow + 2;

__m128i equal(__m128i bytes, int value) {
  return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
}

// Bytes from `low` to `low + count` inclusive, as unsigned values.
__m128i within(__m128i bytes, int low, int count) {
  const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8(static_cast<char>(low)));
  return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(count))), offset);
}

std::uint32_t mask(__m128i lanes) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(lanes));
}

__m128i load(const unsigned char* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Masks of the lanes where a form of white space lies: one byte in
// `first`; two in `first` and `second`; three in `first`, `second` and
// `third`.
std::uint32_t asciiForms(__m128i first) {
  return mask(_mm_or_si128(equal(first, 0x20), within(first, 0x09, 4)));
}

std::uint32_t twoByteForms(__m128i first, __m128i second) {
  return mask(
      _mm_and_si128(equal(first, 0xC2), _mm_or_si128(equal(second, 0x85), equal(second, 0xA0))));
}

std::uint32_t threeByteForms(__m128i first, __m128i second, __m128i third) {
  const __m128i e2 = equal(first, 0xE2);
  // E2 80 and 80 to 8A, A8, A9 or AF.
  const __m128i afterE280 = _mm_or_si128(
      _mm_or_si128(within(third, 0x80, 0x0A), within(third, 0xA8, 1)), equal(third, 0xAF));
  const __m128i e280 = _mm_and_si128(_mm_and_si128(e2, equal(second, 0x80)), afterE280);
  const __m128i e2819f = _mm_and_si128(_mm_and_si128(e2, equal(second, 0x81)), equal(third, 0x9F));
  const __m128i e38080 =
      _mm_and_si128(_mm_and_si128(equal(first, 0xE3), equal(second, 0x80)), equal(third, 0x80));
  const __m128i e19a80 =
      _mm_and_si128(_mm_and_si128(equal(first, 0xE1), equal(second, 0x9A)), equal(third, 0x80));
  return mask(_mm_or_si128(_mm_or_si128(e280, e2819f), _mm_or_si128(e38080, e19a80)));
}

// The length of the run of white space that `bytes` begins, when it ends
// within the window; kWindow when it may go on. Reads kWindowReach bytes.
std::size_t runAtFront(const unsigned char* bytes) {
  // Lane i begins at byte i.
  const __m128i first = load(bytes);
  const __m128i second = load(bytes + 1);
  const __m128i third = load(bytes + 2);
  const std::uint32_t two = twoByteForms(first, second);
  const std::uint32_t three = threeByteForms(first, second, third);
  const std::uint32_t covered =
      asciiForms(first) | two | two << 1 | three | three << 1 | three << 2;
  // Lanes that no form covers; countr_zero gives 16 where there is none.
  const auto open = static_cast<std::uint16_t>(~covered);
  return static_cast<std::size_t>(std::countr_zero(open));
}

// The length of the run of white space that ends at `end`, when it begins
// within the window of the last 16 bytes; kWindow when it may go on.
// Reads the kWindowReach bytes before `end`.
std::size_t runAtBack(const unsigned char* end) {
  // Lane i ends at byte i of the window.
  const unsigned char* window = end - kWindow;
  const __m128i last = load(window);
  const __m128i beforeLast = load(window - 1);
  const __m128i twoBefore = load(window - 2);
  const std::uint32_t two = twoByteForms(beforeLast, last);
  const std::uint32_t three = threeByteForms(twoBefore, beforeLast, last);
  const std::uint32_t covered = asciiForms(last) | two | two >> 1 | three | three >> 1 | three >> 2;
  const auto open = static_cast<std::uint16_t>(~covered);
  return static_cast<std::size_t>(std::countl_zero(open));
}
#endif

// The length of the run of white space that `bytes` begins.
std::size_t runAtFrontOf(const unsigned char* bytes, std::size_t size) {
#if LINESORT_TRIM_WINDOWS
  if (size >= kWindowReach) {
    const std::size_t run = runAtFront(bytes);
    if (run < kWindow)
      return run;
  }
#endif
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
  return start;
}

// The length of the run of white space that ends at `end`, within the
// range from `begin`.
std::size_t runAtBackOf(const unsigned char* begin, const unsigned char* end) {
#if LINESORT_TRIM_WINDOWS
  if (end - begin >= static_cast<std::ptrdiff_t>(kWindowReach)) {
    const std::size_t run = runAtBack(end);
    if (run < kWindow)
      return run;
  }
#endif
  const unsigned char* stop = end;
  while (stop > begin) {
    const unsigned char byte = stop[-1];
    if (byte < 0x80) {
      if (!kAsciiWhiteSpace[byte])
        break;
      --stop;
      continue;
    }
    const std::size_t length = whiteSpaceAtBack(begin, stop);
    if (length == 0)
      break;
    stop -= length;
  }
  return static_cast<std::size_t>(end - stop);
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
  const std::size_t start = runAtFrontOf(bytes, size);
  // An emptied line keeps its own start, so the result still points into
  // the bytes it was given and never one past their end.
  if (start == size)
    return line.substr(0, 0);
  // The unit at `start` is not white space, so the back scan stops at or
  // after its end and looks only at the range from `start` on.
  const std::size_t stop = size - runAtBackOf(bytes + start, bytes + size);
  return line.substr(start, stop - start);
}

}  // namespace linesort
