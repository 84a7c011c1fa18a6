#include "platform/replacement.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/interruptions.h"

namespace linesort::platform {

void ReplacementSteps::holdInterruptions() {
  platform::holdInterruptions();
}

void ReplacementSteps::releaseInterruptions() {
  platform::releaseInterruptions();
}

namespace {

constexpr SystemError kChanged{SystemError::Kind::Changed, 0};

// Interruptions held for one scope of the protocol.
class Held {
 public:
  explicit Held(ReplacementSteps& steps) : steps_(steps) { steps_.holdInterruptions(); }
  ~Held() { steps_.releaseInterruptions(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  ReplacementSteps& steps_;
};

class ProtocolReplacement final : public Replacement {
 public:
  ProtocolReplacement(std::unique_ptr<ReplacementSteps> steps, const FileState& opened)
      : steps_(std::move(steps)), opened_(opened) {}
  ~ProtocolReplacement() override { discard(); }

  FileHandle file() const override { return steps_->newFile(); }
  const std::string& sharedPath() const override { return steps_->sharedPath(); }
  const std::string& kept() const override { return kept_; }

  CommitResult commit() override {
    CommitResult result;
    {
      const Held held(*steps_);
      result = publish();
    }
    if (result.outcome != CommitOutcome::Committed)
      return result;
    if (const SystemError named = steps_->flushDirectory();
        named.failed() && named.kind != SystemError::Kind::NotSupported)
      result = {CommitOutcome::Unflushed, named};
    if (const SystemError closed = steps_->closeNewFile();
        closed.failed() && result.outcome == CommitOutcome::Committed)
      result = {CommitOutcome::Unflushed, closed, true};
    return result;
  }

  void discard() override {
    const Held held(*steps_);
    (void)steps_->closeNewFile();
    steps_->removeHiddenName();
  }

 private:
  // Everything up to the name holding the new file, interruptions held.
  CommitResult publish() {
    if (const SystemError named = steps_->nameNewFile(); named.failed())
      return failed(named);
    // The last look at the file that was read, as late as can be: what
    // comes out of the name must then be that file.
    if (!unchangedSince(opened_, steps_->originalState()))
      return changed();
    const PlacingResult exchanged = steps_->exchange();
    if (exchanged.placing == Placing::Exchanged) {
      // The exchange is the comparison: whatever held the name is now
      // under the hidden one, and goes back unless it is the file that
      // was read. The exchange moves the change time, so it is known by
      // its identity, and a write since the last look by the lease.
      if (!holdsTheFileRead(steps_->hiddenState())) {
        if (const SystemError back = steps_->exchangeBack(); back.failed()) {
          // The other file keeps the hidden name and the sorted one the
          // name: neither is lost, so the hidden name stays.
          steps_->forgetHiddenName();
          return {CommitOutcome::Failed, back};
        }
        return changed();
      }
      // The old file's leftover name.
      return committed();
    }
    if (exchanged.placing != Placing::CannotExchange)
      return failed(exchanged.error);
    // Without an exchange, the name is checked right before it is replaced.
    if (!holdsTheFileRead(steps_->nameState()))
      return changed();
    const PlacingResult replaced = steps_->replace();
    switch (replaced.placing) {
      case Placing::Replaced:
        steps_->forgetHiddenName();
        return committed();
      case Placing::OldFileGone:
        // The new file holds the only copy of the lines: it takes the name
        // only where the name is free, else it stays where it is.
        steps_->forgetHiddenName();
        if (!steps_->moveToFreeName().failed())
          return committed();
        kept_ = steps_->hiddenPath();
        return {CommitOutcome::FailedKept, replaced.error};
      case Placing::Changed:
        return changed();
      default:
        return failed(replaced.error);
    }
  }

  bool holdsTheFileRead(const FileStateResult& state) {
    return !state.error.failed() && sameIdentity(state.state, opened_) && !steps_->leaseBroken();
  }

  CommitResult committed() {
    steps_->removeHiddenName();
    steps_->releaseLease();
    return {CommitOutcome::Committed, {}};
  }

  CommitResult changed() {
    steps_->removeHiddenName();
    steps_->releaseLease();
    return {CommitOutcome::Changed, kChanged};
  }

  CommitResult failed(SystemError error) {
    steps_->removeHiddenName();
    return {CommitOutcome::Failed, error};
  }

  std::unique_ptr<ReplacementSteps> steps_;
  const FileState opened_;
  std::string kept_;
};

}  // namespace

ReplacementResult makeReplacement(std::unique_ptr<ReplacementSteps> steps, const FileState& opened,
                                  std::uint64_t length, bool shared) {
  Creation made = steps->check(length, shared);
  if (made.done())
    made = steps->make(shared);
  if (made.done())
    made = steps->takeOver();
  if (made.done())
    made.error = steps->reserve(length);
  if (!made.done())
    return {nullptr, made.error, made.replaceable};
  return {std::make_unique<ProtocolReplacement>(std::move(steps), opened), {}};
}

}  // namespace linesort::platform
