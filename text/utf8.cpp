#include "text/utf8.h"

namespace linesort::text {
namespace {

constexpr bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the sequence that `lead` announces and the range its
// second byte must fall in, by the table of well-formed byte sequences in
// the Unicode standard; zero length for a byte that never leads.
struct LeadInfo {
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

constexpr LeadInfo leadInfo(unsigned char lead) {
  if (lead < 0x80)
    return {1, 0, 0};
  if (lead < 0xC2)
    return {0, 0, 0};  // continuation bytes, C0, C1
  if (lead < 0xE0)
    return {2, 0x80, 0xBF};
  if (lead == 0xE0)
    return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead < 0xED)
    return {3, 0x80, 0xBF};
  if (lead == 0xED)
    return {3, 0x80, 0x9F};  // no surrogates
  if (lead < 0xF0)
    return {3, 0x80, 0xBF};
  if (lead == 0xF0)
    return {4, 0x90, 0xBF};  // no overlong forms
  if (lead < 0xF4)
    return {4, 0x80, 0xBF};
  if (lead == 0xF4)
    return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};          // F5..FF
}

}  // namespace

DecodedUnit decodeFirst(const unsigned char* begin, const unsigned char* end) {
  if (begin >= end)
    return {};
  const unsigned char lead = *begin;
  const LeadInfo info = leadInfo(lead);
  if (info.length == 1)
    return {lead, 1, true};
  const DecodedUnit lone{0, 1, false};
  if (info.length == 0 || static_cast<std::size_t>(end - begin) < info.length)
    return lone;
  if (begin[1] < info.secondLow || begin[1] > info.secondHigh)
    return lone;
  char32_t codePoint = lead & (0x7F >> info.length);
  codePoint = (codePoint << 6) | (begin[1] & 0x3F);
  for (std::size_t i = 2; i < info.length; ++i) {
    if (!isContinuation(begin[i]))
      return lone;
    codePoint = (codePoint << 6) | (begin[i] & 0x3F);
  }
  return {codePoint, info.length, true};
}

DecodedUnit decodeLast(const unsigned char* begin, const unsigned char* end) {
  if (begin >= end)
    return {};
  // A sequence ending at `end` starts at the nearest byte before it that is
  // not a continuation byte, at most four bytes back.
  const unsigned char* start = end - 1;
  while (start > begin && end - start < 4 && isContinuation(*start))
    --start;
  const DecodedUnit unit = decodeFirst(start, end);
  if (unit.wellFormed && start + unit.length == end)
    return unit;
  const unsigned char last = end[-1];
  if (last < 0x80)
    return {last, 1, true};
  return {0, 1, false};
}

}  // namespace linesort::text
