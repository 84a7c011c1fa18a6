#pragma once

#include <string_view>

#include "platform/system.h"
#include "sorting/line_store.h"

namespace linesort {

// Writes every line in entry order, each followed by CR LF, each as its own
// write request. A line whose request fails is logged as
// "[ERR] write <outputPath>: <reason>\r\n" and skipped. Returns true when
// every line was written.
[[nodiscard]] bool writeLines(platform::System& system, platform::FileHandle output,
                              const LineStore& lines, std::string_view outputPath);

}  // namespace linesort
