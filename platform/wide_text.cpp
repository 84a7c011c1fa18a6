/*
 * Converts between UTF-16 and WTF-8 one code point at a time. Each direction decodes a code point,
 * a lone surrogate counting as one, and appends it in the other form. No input is refused: bytes
 * that form no sequence turn into U+FFFD and decoding goes on behind them.
 */
#include "platform/wide_text.h"

#include <cstddef>

namespace linesort::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Surrogates get no special case: 0xD800 falls in the three-byte branch and becomes ED A0 80.
void appendBytes(std::string& out, char32_t codePoint) {
  const auto byte = [&out](char32_t value) { out += static_cast<char>(value); };
  if (codePoint < 0x80) {
    byte(codePoint);
  } else if (codePoint < 0x800) {
    byte(0xC0 | (codePoint >> 6));
    byte(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    byte(0xE0 | (codePoint >> 12));
    byte(0x80 | ((codePoint >> 6) & 0x3F));
    byte(0x80 | (codePoint & 0x3F));
  } else {
    byte(0xF0 | (codePoint >> 18));
    byte(0x80 | ((codePoint >> 12) & 0x3F));
    byte(0x80 | ((codePoint >> 6) & 0x3F));
    byte(0x80 | (codePoint & 0x3F));
  }
}

void appendUnits(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out += static_cast<char16_t>(codePoint);
    return;
  }
  // U+1F600 leaves 0xF600 here; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
  // DE00.
  codePoint -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
  out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
}

// The defaults are the answer for a byte that cannot start a sequence. The length is at least 1,
// so the caller's loop always moves on.
struct Decoded {
  char32_t codePoint = kReplacement;
  std::size_t length = 1;
};

// One sequence starting at `at`, never reading at or past `end`. Unlike
// strict UTF-8, ED A0..BF xx (a surrogate) is accepted.
Decoded decodeOne(const unsigned char* at, const unsigned char* end) {
  // Read unchecked: the caller must pass `at` below `end`.
  const unsigned char lead = at[0];
  if (lead < 0x80)
    return {lead, 1};

  std::size_t length;
  char32_t codePoint;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0)
      secondLow = 0xA0;  // no overlong forms
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0)
      secondLow = 0x90;  // no overlong forms
    if (lead == 0xF4)
      secondHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, C0 and C1 (overlong forms only) and F5 upwards end here, one byte
    // each.
    return {};
  }

  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char low = i == 1 ? secondLow : 0x80;
    const unsigned char high = i == 1 ? secondHigh : 0xBF;
    // The end is tested before the byte is read. For E6 97 'x' the third byte fails at i = 2, so
    // two bytes are replaced and 'x' is decoded afresh.
    if (at + i >= end || at[i] < low || at[i] > high)
      return {kReplacement, i};  // the maximal ill-formed part ends here
    codePoint = (codePoint << 6) | (at[i] & 0x3F);
  }
  return {codePoint, length};
}

}  // namespace

std::string wtf8FromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t codePoint = units[i];
    // A high surrogate pairs only with a low one right behind it, which is then skipped; any other
    // surrogate is encoded alone.
    if (isHighSurrogate(codePoint) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    appendBytes(out, codePoint);
  }
  return out;
}

std::u16string utf16FromWtf8(std::string_view bytes) {
  std::u16string out;
  // Enough for any input, as no sequence yields more units than it has bytes.
  out.reserve(bytes.size());
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = at + bytes.size();
  while (at < end) {
    const Decoded decoded = decodeOne(at, end);
    appendUnits(out, decoded.codePoint);
    at += decoded.length;
  }
  return out;
}

}  // namespace linesort::platform
