// Which characters a quoted value may show as they are.
#pragma once

namespace linesort::text {

// True for the ASCII space and for every code point whose general category
// is a letter, mark, number, punctuation or symbol; false for controls,
// format characters, other separators, surrogates, private use and
// unassigned code points. The table behind it is generated from the
// Unicode Character Database by generate_printable_table.py.
[[nodiscard]] bool isPrintable(char32_t codePoint);

}  // namespace linesort::text
