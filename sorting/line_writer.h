#pragma once

#include <string_view>

#include "platform/system.h"
#include "sorting/line_store.h"

namespace linesort {

// Writes every line in entry order, each followed by CR LF.
//
// The lines go out in requests of about 1 MiB, one request per line
// costing far more than the bytes. What the file and the log show is
// still what one request per line would give: when a request fails, the
// lines before the failing byte are in the file, the line that holds it is
// logged once as "[ERR] write <outputPath>: <reason>\r\n" and keeps what
// was taken of it, and every later line goes out in a request of its own,
// each failure logged and skipped. Returns true when every line was
// written.
[[nodiscard]] bool writeLines(platform::System& system, platform::FileHandle output,
                              const LineStore& lines, std::string_view outputPath);

}  // namespace linesort
