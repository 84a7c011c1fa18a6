// The signals that would end the process, held while a name of ours must
// not be left behind or a file must not be cut short. POSIX only.
#pragma once

#include <string>

#include "platform/interruptions.h"

namespace linesort::platform::posix {

// The hold of platform/interruptions.h blocks the signals from the first
// hold to the last release; one that came meanwhile is delivered then.

// The names that an interruption removes before the process ends: a file
// of ours under a hidden name in `directory` and, where the file is in a
// private directory of its own, that directory (in `outer`). Slot 0 is
// for replacements, slot 1 for copies. Set and cleared with interruptions
// held.
inline constexpr int kReplacementSlot = 0;
inline constexpr int kCopySlot = 1;
void armPendingName(int slot, int directory, const std::string& name, int outer = -1,
                    const std::string& outerName = {});
void disarmPendingName(int slot);

// A read lease on `fd` (open for reading only), where the kernel grants
// one (to the file's owner or root, while nobody has it open for writing):
// another open for writing or a truncation breaks it. The break is let go
// at once, so the other program waits for nothing, and remembered.
[[nodiscard]] bool takeLease(int fd);
// Whether the lease was broken, or a break is pending; false without one.
// `fd` is the leased descriptor or a duplicate of it.
[[nodiscard]] bool leaseBroken(int fd);
// Lets the lease go, as before this process's own open for writing.
void releaseLease();

}  // namespace linesort::platform::posix
