// Removes leading and trailing Unicode white space from a line.
#pragma once

#include <string_view>

namespace linesort {

// True for exactly the 25 code points of the Unicode White_Space property.
[[nodiscard]] bool isWhiteSpace(char32_t codePoint);

// The line without its leading and trailing white-space units, as a view
// into the same bytes. Bytes that are not well-formed UTF-8 are never
// white space and stop the trimming on their side.
[[nodiscard]] std::string_view trimWhiteSpace(std::string_view line);

}  // namespace linesort
