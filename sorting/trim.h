// Removes leading and trailing Unicode white space from a line.
#pragma once

#include <string_view>

namespace linesort {

// trimWhiteSpace() for a line that may begin or end with white space.
[[nodiscard]] std::string_view trimWhiteSpaceAtEnds(std::string_view line);

// The line without its leading and trailing white-space units, as a view
// into the same bytes. Bytes that are not well-formed UTF-8 are never
// white space and stop the trimming on their side.
//
// Most lines neither begin nor end with white space, and a call would cost
// them more than the test: every white-space unit begins and ends with a
// byte below 0x21 or above 0x7F, so a line whose first and last bytes are
// printable ASCII keeps all of its bytes.
[[nodiscard]] inline std::string_view trimWhiteSpace(std::string_view line) {
  if (line.empty())
    return line;
  const auto printable = [](char byte) {
    return static_cast<unsigned char>(static_cast<unsigned char>(byte) - 0x21) < 0x5F;
  };
  if (printable(line.front()) && printable(line.back()))
    return line;
  return trimWhiteSpaceAtEnds(line);
}

}  // namespace linesort
