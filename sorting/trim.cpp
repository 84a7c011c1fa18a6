#include "sorting/trim.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "sorting/white_space.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LINESORT_TRIM_WINDOWS 1
#endif

namespace linesort {
namespace {

// The UTF-8 forms of the white space, made from the list of its code
// points: each range is the forms of `length` bytes that begin with
// `lead` (and `second`, for three bytes) and end in a byte from `low` to
// `high`. No decoding is needed to trim: a unit at an end is white space
// exactly when the bytes there are one of these forms, and any other unit,
// a character or a byte that is not well-formed UTF-8, stops the trimming.
struct FormRange {
  unsigned length = 0;
  unsigned char lead = 0;
  unsigned char second = 0;
  unsigned char low = 0;
  unsigned char high = 0;
};

constexpr FormRange formOf(char32_t codePoint) {
  const auto byte = [](char32_t bits) { return static_cast<unsigned char>(bits); };
  if (codePoint < 0x80)
    return {1, 0, 0, byte(codePoint), byte(codePoint)};
  const unsigned char last = byte(0x80 | (codePoint & 0x3F));
  if (codePoint < 0x800)
    return {2, byte(0xC0 | codePoint >> 6), 0, last, last};
  return {3, byte(0xE0 | codePoint >> 12), byte(0x80 | (codePoint >> 6 & 0x3F)), last, last};
}

// The code points are listed in ascending order, so neighbours that differ
// only in the last byte join one range.
template <std::size_t kCount>
constexpr std::size_t formRanges(std::array<FormRange, kCount>* ranges) {
  std::size_t count = 0;
  FormRange open;
  for (const char32_t codePoint : kWhiteSpaceCodePoints) {
    const FormRange form = formOf(codePoint);
    if (count != 0 && form.length == open.length && form.lead == open.lead &&
        form.second == open.second && form.low == open.high + 1) {
      open.high = form.low;
    } else {
      if (count != 0 && ranges != nullptr)
        (*ranges)[count - 1] = open;
      open = form;
      ++count;
    }
  }
  if (ranges != nullptr)
    (*ranges)[count - 1] = open;
  return count;
}

constexpr std::size_t kFormRangeCount = formRanges<0>(nullptr);
constexpr std::array<FormRange, kFormRangeCount> kFormRanges = [] {
  std::array<FormRange, kFormRangeCount> ranges{};
  formRanges(&ranges);
  return ranges;
}();

// Most lines begin and end in plain ASCII, so bytes below 0x80 are
// classified by lookup.
constexpr std::array<bool, 256> kAsciiWhiteSpace = [] {
  std::array<bool, 256> table{};
  for (const FormRange& range : kFormRanges) {
    for (unsigned byte = range.low; range.length == 1 && byte <= range.high; ++byte)
      table[byte] = true;
  }
  return table;
}();

// For the forms of two and three bytes, a word of bits per lead (and
// second byte) that begins one: which continuation bytes end a form of
// white space. The leads lie in a short span, checked first.
struct LeadSpan {
  unsigned first = 0xFF;
  unsigned last = 0;
};

constexpr LeadSpan leadsOf(unsigned length) {
  LeadSpan span;
  for (const FormRange& range : kFormRanges) {
    if (range.length == length) {
      span.first = std::min<unsigned>(span.first, range.lead);
      span.last = std::max<unsigned>(span.last, range.lead);
    }
  }
  return span;
}

constexpr LeadSpan kLeadsOfTwo = leadsOf(2);
constexpr LeadSpan kLeadsOfThree = leadsOf(3);

template <unsigned kLength, LeadSpan kLeads>
constexpr auto lastBytesTable() {
  constexpr std::size_t kRows = (kLeads.last - kLeads.first + 1) * (kLength == 3 ? 64 : 1);
  std::array<std::uint64_t, kRows> table{};
  for (const FormRange& range : kFormRanges) {
    if (range.length != kLength)
      continue;
    const std::size_t row = (range.lead - kLeads.first) * (kLength == 3 ? 64 : 1) +
                            (kLength == 3 ? range.second - 0x80 : 0);
    for (unsigned byte = range.low; byte <= range.high; ++byte)
      table[row] |= std::uint64_t{1} << (byte - 0x80);
  }
  return table;
}

constexpr auto kLastOfTwo = lastBytesTable<2, kLeadsOfTwo>();
constexpr auto kLastOfThree = lastBytesTable<3, kLeadsOfThree>();

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

bool isTwoByteWhiteSpace(unsigned char lead, unsigned char last) {
  const unsigned row = lead - kLeadsOfTwo.first;
  return row <= kLeadsOfTwo.last - kLeadsOfTwo.first && isContinuation(last) &&
         (kLastOfTwo[row] >> (last - 0x80) & 1) != 0;
}

bool isThreeByteWhiteSpace(unsigned char lead, unsigned char second, unsigned char third) {
  const unsigned row = lead - kLeadsOfThree.first;
  return row <= kLeadsOfThree.last - kLeadsOfThree.first && isContinuation(second) &&
         isContinuation(third) &&
         (kLastOfThree[row * 64 + (second - 0x80)] >> (third - 0x80) & 1) != 0;
}

// The length of the white-space unit that `begin` starts, or 0. A form
// found there is the unit, since a well-formed sequence is the unit that
// its first byte begins.
std::size_t whiteSpaceAtFront(const unsigned char* begin, const unsigned char* end) {
  const std::ptrdiff_t size = end - begin;
  if (size >= 2 && isTwoByteWhiteSpace(begin[0], begin[1]))
    return 2;
  return size >= 3 && isThreeByteWhiteSpace(begin[0], begin[1], begin[2]) ? 3 : 0;
}

// The length of the white-space unit that ends at `end`, or 0. A form that
// ends there is the range's last unit: the last unit is the well-formed
// sequence that ends exactly at the end, which begins at the nearest byte
// before it that is not a continuation byte, and every form is a lead byte
// and continuation bytes. Nor can the form's lead be the middle of a unit
// that the range splits from its front, as no sequence holds a lead byte
// after its first.
std::size_t whiteSpaceAtBack(const unsigned char* begin, const unsigned char* end) {
  const std::ptrdiff_t size = end - begin;
  if (size >= 2 && isTwoByteWhiteSpace(end[-2], end[-1]))
    return 2;
  return size >= 3 && isThreeByteWhiteSpace(end[-3], end[-2], end[-1]) ? 3 : 0;
}

#if LINESORT_TRIM_WINDOWS
// Where white space of several kinds meets the ends at random, a loop
// over units mispredicts the kind of nearly every unit and its own end;
// and a long run of white space costs a step per unit. So the units of a
// window of 16 bytes at an end are found at once: a mask of the positions
// where each form begins (or ends), every byte that the forms cover, and
// the first byte that none covers. That byte is where the run of white
// space stops: the units of the run tile the bytes before it, and a form
// can neither begin inside another form (its bytes after the first are
// continuation bytes, which begin no form) nor end inside one: a form ends
// in ASCII or in a continuation byte, the only continuation byte inside a
// form is the middle one of a three-byte form, after its lead byte, and
// the forms that end in such a byte (80 or 81) have a continuation byte
// before it, not a lead. When every byte is covered, the run goes on past
// the window, from where the last of its units ends (or the first begins,
// at the back): the next window starts there.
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
// `third`. Written out by hand, as the compares that the list's ranges
// make cost a good third more when generated from them; a test trims
// every code point as a run that fills the windows, against the list.
std::uint32_t oneByteForms(__m128i first) {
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

// Of the run of white space that `bytes` begins: its length, when it ends
// within the window, or, with `goesOn` set, where the last unit that
// begins in the window ends (16 to 18 bytes on). Reads kWindowReach bytes.
std::size_t runAtFront(const unsigned char* bytes, bool& goesOn) {
  // Lane i begins at byte i.
  const __m128i first = load(bytes);
  const __m128i second = load(bytes + 1);
  const __m128i third = load(bytes + 2);
  const std::uint32_t one = oneByteForms(first);
  const std::uint32_t two = twoByteForms(first, second);
  const std::uint32_t three = threeByteForms(first, second, third);
  const std::uint32_t covered = one | two | two << 1 | three | three << 1 | three << 2;
  // Lanes that no form covers; countr_zero gives 16 where there is none.
  const auto open = static_cast<std::uint16_t>(~covered);
  goesOn = open == 0;
  if (!goesOn)
    return static_cast<std::size_t>(std::countr_zero(open));
  // The lane of each form's last byte: the latest is the last unit's.
  const std::uint32_t lastBytes = one | two << 1 | three << 2;
  return static_cast<std::size_t>(32 - std::countl_zero(lastBytes));
}

// Of the run of white space that ends at `end`: its length, when it begins
// within the window of the last 16 bytes, or, with `goesOn` set, how far
// before `end` the first unit that ends in the window begins (16 to 18
// bytes). Reads the kWindowReach bytes before `end`.
std::size_t runAtBack(const unsigned char* end, bool& goesOn) {
  // Lane i ends at byte i of the window.
  const unsigned char* window = end - kWindow;
  const __m128i last = load(window);
  const __m128i beforeLast = load(window - 1);
  const __m128i twoBefore = load(window - 2);
  const std::uint32_t one = oneByteForms(last);
  const std::uint32_t two = twoByteForms(beforeLast, last);
  const std::uint32_t three = threeByteForms(twoBefore, beforeLast, last);
  const std::uint32_t covered = one | two | two >> 1 | three | three >> 1 | three >> 2;
  const auto open = static_cast<std::uint16_t>(~covered);
  goesOn = open == 0;
  if (!goesOn)
    return static_cast<std::size_t>(std::countl_zero(open));
  // Two lanes more than the window, for forms that begin before it: the
  // earliest first byte is the first unit's.
  const std::uint32_t firstBytes = one << 2 | two << 1 | three;
  return kWindowReach - static_cast<std::size_t>(std::countr_zero(firstBytes));
}
#endif

// The length of the run of white space that `bytes` begins.
std::size_t runAtFrontOf(const unsigned char* bytes, std::size_t size) {
  std::size_t start = 0;
#if LINESORT_TRIM_WINDOWS
  while (size - start >= kWindowReach) {
    bool goesOn = false;
    start += runAtFront(bytes + start, goesOn);
    if (!goesOn)
      return start;
  }
#endif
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
  const unsigned char* stop = end;
#if LINESORT_TRIM_WINDOWS
  while (stop - begin >= static_cast<std::ptrdiff_t>(kWindowReach)) {
    bool goesOn = false;
    stop -= runAtBack(stop, goesOn);
    if (!goesOn)
      return static_cast<std::size_t>(end - stop);
  }
#endif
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
