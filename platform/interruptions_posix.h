// The signals that would end the process, held while a name of ours must
// not be left behind or a file must not be cut short. POSIX only.
#pragma once

#include <string>

namespace linesort::platform::posix {

// Counts: the signals wait from the first hold to the last release, and
// one that came meanwhile is delivered then.
void holdInterruptions();
void releaseInterruptions();

// Held for one scope, as around a name made together with its record.
class HeldInterruptions {
 public:
  HeldInterruptions() { holdInterruptions(); }
  ~HeldInterruptions() { releaseInterruptions(); }
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;
};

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

}  // namespace linesort::platform::posix
