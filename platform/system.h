// The seam between linesort's core and the operating system, by concern:
// files (files.h), the console and the clocks (console.h), and memory
// (memory.h). Each part of the core takes only the ones it uses; the
// whole run takes all three.
//
// The core never calls the operating system itself, so tests can hand it a
// fake that fails any call on demand, and each platform supplies one
// implementation (file_posix.cpp, file_win32.cpp).
#pragma once

#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace linesort::platform {

// All that a run needs of the system, as the platform's entry hands it out.
class System : public Files, public Console, public Memory {};

// The system the process runs on.
[[nodiscard]] System& hostSystem();

}  // namespace linesort::platform
