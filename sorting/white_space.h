// The white space that trimming removes: the 25 code points of the Unicode
// White_Space property. Everything else that knows the set (trimming's
// tables and masks, the plain reference of the tests) is made from this
// list or checked against it.
#pragma once

namespace linesort {

inline constexpr char32_t kWhiteSpaceCodePoints[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D,  // tabulation, LF, line tabulation, FF, CR
    0x0020,                                  // space
    0x0085,                                  // next line
    0x00A0,                                  // no-break space
    0x1680,                                  // ogham space mark
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
    0x2006, 0x2007, 0x2008, 0x2009, 0x200A,  // en quad to hair space
    0x2028,                                  // line separator
    0x2029,                                  // paragraph separator
    0x202F,                                  // narrow no-break space
    0x205F,                                  // medium mathematical space
    0x3000,                                  // ideographic space
};

}  // namespace linesort
