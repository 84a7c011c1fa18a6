// The interruptions that would end the process (signals, console events),
// held while a name of ours must not be left behind or a file must not be
// cut short. One hold for every platform; each implements it with its own
// calls (interruptions_posix.cpp, interruptions_win32.cpp).
#pragma once

namespace linesort::platform {

// Holds count: interruptions wait from the first hold to the last
// release, and one that came meanwhile takes effect then.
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

}  // namespace linesort::platform
