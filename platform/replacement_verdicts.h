// The two ways a platform's createReplacement() declines, shared by the
// POSIX and Windows sides, whose results carry more of their own.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace linesort::platform {

// A failure of the system, with its error number.
template <class Result>
[[nodiscard]] Result replacementFailure(std::int64_t code) {
  Result result;
  result.error = SystemError::other(code);
  return result;
}

// Nothing failed, but a new file would lose something of the old one: the
// caller rewrites the file instead.
template <class Result>
[[nodiscard]] Result replacementDeclined() {
  Result result;
  result.replaceable = false;
  return result;
}

}  // namespace linesort::platform
