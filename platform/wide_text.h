// Conversion between the byte strings the core works with and the UTF-16
// the Windows API takes.
//
// Windows names may hold unpaired surrogates, which UTF-8 cannot express.
// The byte form is therefore WTF-8: UTF-8 that also encodes a lone
// surrogate as its three-byte sequence. Every UTF-16 string survives the
// trip to bytes and back unchanged, so any file name the user can type
// reaches the file system as it was typed.
//
// The code is portable so that its tests run on every platform.
#pragma once

#include <string>
#include <string_view>

namespace linesort::platform {

// Lone surrogates become three-byte sequences; pairs become one four-byte
// sequence.
[[nodiscard]] std::string wtf8FromUtf16(std::u16string_view units);

// The inverse of wtf8FromUtf16. Bytes that do not form a sequence (invalid
// UTF-8 from a file, a cut sequence) become U+FFFD, one for each maximal
// ill-formed part.
[[nodiscard]] std::u16string utf16FromWtf8(std::string_view bytes);

}  // namespace linesort::platform
