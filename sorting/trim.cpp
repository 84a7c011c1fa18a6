#include "sorting/trim.h"

namespace linesort {

bool isWhiteSpace(char32_t) {
  return false;
}

std::string_view trimWhiteSpace(std::string_view line) {
  return line;
}

}  // namespace linesort
