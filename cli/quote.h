// Quoting of a value for a message, so that every byte of it is visible.
#pragma once

#include <string>
#include <string_view>

namespace linesort::cli {

// `value` between double quotes. Printable characters stay as they are;
// quotes, backslashes and the usual controls get a backslash escape, other
// ASCII controls and bytes that are not well-formed UTF-8 become \xNN, and
// other characters \uNNNN or \UNNNNNNNN (lowercase hexadecimal).
[[nodiscard]] std::string quoteValue(std::string_view value);

}  // namespace linesort::cli
