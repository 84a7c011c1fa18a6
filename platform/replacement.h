// The replacement's protocol, written once over the few calls in which
// the platforms differ. Each platform implements ReplacementSteps with
// its system calls; makeReplacement() wraps them in the one Replacement
// that commits and discards in the same order everywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace linesort::platform {

// How the new file went into the place of the name, as the platform's
// call tells it; the protocol's next steps follow from this alone.
enum class Placing : std::uint8_t {
  // The two names swapped: the new file has the name and whatever held it
  // has the hidden name, to be checked and then removed or swapped back.
  Exchanged,
  // The system swaps no names: the name must be checked and then replaced.
  CannotExchange,
  // The new file has the name and the old file is gone.
  Replaced,
  // The old file lost its name, but the new one is still under its hidden
  // name: it holds the only copy of the lines.
  OldFileGone,
  // The name no longer held the file that was read: nothing moved.
  Changed,
  Failed,  // nothing moved
};

struct PlacingResult {
  Placing placing = Placing::Failed;
  SystemError error;
};

// How a step of the creation went: done, failed with `error`, or
// declined (`replaceable` false) because a new file would lose something
// of the old one that users rely on.
struct Creation {
  SystemError error;
  bool replaceable = true;

  [[nodiscard]] bool done() const { return replaceable && !error.failed(); }
  [[nodiscard]] static Creation declined() { return {{}, false}; }
};

// The calls of one platform for one new file beside an original. Each
// does one thing and tells what it did; none decides the protocol.
class ReplacementSteps {
 public:
  virtual ~ReplacementSteps() = default;

  // ---- Creation, in this order ----
  // Whether the original may be replaced at all by a new file of `length`
  // bytes: its kind, its other names, the rights on it, the limits.
  [[nodiscard]] virtual Creation check(std::uint64_t length, bool shared) = 0;
  // Makes the new file, open for writing, unnamed or under a hidden name.
  [[nodiscard]] virtual Creation make(bool shared) = 0;
  // Gives it what users see of the old one (owner, permissions,
  // attributes), as far as the platform does so before the commit.
  [[nodiscard]] virtual Creation takeOver() = 0;
  // Secures room for `length` bytes, its position left at the start.
  [[nodiscard]] virtual SystemError reserve(std::uint64_t length) = 0;

  // ---- The new file and the commit ----

  [[nodiscard]] virtual FileHandle newFile() const = 0;
  [[nodiscard]] virtual const std::string& sharedPath() const = 0;

  // What the file that was read is now, through the handle held on it.
  [[nodiscard]] virtual FileStateResult originalState() = 0;
  // What the name holds now, and what the hidden name holds.
  [[nodiscard]] virtual FileStateResult nameState() = 0;
  [[nodiscard]] virtual FileStateResult hiddenState() = 0;
  // Whether another program opened the original for writing since the
  // lease was taken; false where there is none.
  [[nodiscard]] virtual bool leaseBroken() = 0;
  virtual void releaseLease() = 0;

  // Gives the new file a hidden name that stays, where it has none yet.
  [[nodiscard]] virtual SystemError nameNewFile() = 0;
  // Exchanges the names where the system can: Exchanged, CannotExchange,
  // or Failed.
  [[nodiscard]] virtual PlacingResult exchange() = 0;
  // Swaps the names back after an exchange.
  [[nodiscard]] virtual SystemError exchangeBack() = 0;
  // Gives the new file the name in one step: Replaced, OldFileGone,
  // Changed or Failed.
  [[nodiscard]] virtual PlacingResult replace() = 0;
  // Moves the new file to the free name, never over a file put there.
  [[nodiscard]] virtual SystemError moveToFreeName() = 0;

  // Removes the hidden name (and anything else of ours beside the file),
  // whatever it holds now; errors leave it, as nothing can be done then.
  virtual void removeHiddenName() = 0;
  // The hidden name is no longer ours: it is never removed.
  virtual void forgetHiddenName() = 0;
  // Where the new file is, as messages name it, while it has its hidden name.
  [[nodiscard]] virtual std::string hiddenPath() const = 0;

  // Flushes the directory; Kind::NotSupported where that cannot be done.
  [[nodiscard]] virtual SystemError flushDirectory() = 0;
  // Closes the new file where it is still open.
  [[nodiscard]] virtual SystemError closeNewFile() = 0;

  // The hold of platform/interruptions.h, which the protocol takes around
  // every step that moves a name.
  virtual void holdInterruptions();
  virtual void releaseInterruptions();
};

// Creates the replacement of the file that was read, whose state was
// `opened` then, over `steps`; see Files::createReplacement. Whatever
// was made goes again when a step fails or declines.
[[nodiscard]] ReplacementResult makeReplacement(std::unique_ptr<ReplacementSteps> steps,
                                                const FileState& opened, std::uint64_t length,
                                                bool shared);

}  // namespace linesort::platform
