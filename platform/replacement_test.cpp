// The replacement's protocol against a fake platform: a name, a hidden
// name and the files they hold, with each call failing on demand.
#include "platform/replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace linesort::platform {
namespace {

// The files of the fake: the one that was read, the new one, and one that
// another program put in its place.
constexpr int kRead = 1;
constexpr int kNew = 2;
constexpr int kTheirs = 3;
constexpr int kNone = 0;

// States of two ids differ in fileId alone, so a check that tells kRead from kTheirs can do so
// only by the file's identity, not by its size or kind.
FileState stateOfFile(int id) {
  FileState state;
  state.kind = FileKind::Regular;
  state.size = 4;
  state.volume = 7;
  state.fileId = static_cast<std::uint64_t>(id);
  return state;
}

// Unsupported comes back as CannotExchange, and the cases below then expect a plain replace;
// Refused comes back as Failed, and the name is expected to keep the file read.
enum class Exchange { Works, Unsupported, Refused };
enum class Replace { Works, LosesTheOldFile, FindsItChanged, Fails };

// Kept outside the steps object, which holds a reference to it, so a test can still look at the
// names after the replacement and its steps are destroyed.
struct World {
  // What each name holds.
  int name = kRead;
  int hidden = kNone;
  bool newFileOpen = false;
  bool unnamed = true;     // whether the new file is made without a name
  std::string steps = {};  // the creation's steps taken, in order
  bool leaseHeld = true;
  int holds = 0;  // interruptions held now
  int deepestHold = 0;
};

// The defaults let each call succeed, so a case names just what goes wrong. Designated
// initializers must follow the order of declaration: a new field's position decides where a case
// may mention it.
struct Faults {
  Creation check = {};
  Creation make = {};
  Creation takeOver = {};
  SystemError reserve = {};
  SystemError naming = {};
  bool originalWritten = false;  // the file read changed since it was opened
  int takenOverBy = kNone;       // what the name holds at the last look
  Exchange exchange = Exchange::Works;
  bool leaseBroken = false;
  bool exchangeBackFails = false;
  Replace replace = Replace::Works;
  bool moveFails = false;
  bool removalFails = false;
  SystemError flush = {};
  SystemError close = {};
};

constexpr SystemError kRefused = {SystemError::Kind::Other, 13};

// Records names, the open file and holds in the World, and takes each failure from the Faults.
// Which call follows which is left to makeReplacement() and commit(), so the final World shows
// whether they ordered the calls well.
class FakeSteps final : public ReplacementSteps {
 public:
  FakeSteps(World& world, const Faults& faults) : world_(world), faults_(faults) {}
  // What each platform's own does when the creation stops half-way.
  ~FakeSteps() override {
    (void)closeNewFile();
    // Does nothing after forgetHiddenName(), so a file that was kept on purpose outlives this
    // object.
    removeHiddenName();
  }

  Creation check(std::uint64_t length, bool shared) override {
    EXPECT_EQ(length, 4u);
    EXPECT_FALSE(shared);
    world_.steps += "check ";
    return faults_.check;
  }
  Creation make(bool) override {
    world_.steps += "make ";
    // A creation that stops here leaves no open file and no hidden name, so the destructor has
    // nothing to undo.
    if (!faults_.make.done())
      return faults_.make;
    world_.newFileOpen = true;
    // With `unnamed` set, the hidden name stays kNone until nameNewFile(), so a failed naming
    // leaves nothing behind.
    if (!world_.unnamed)
      world_.hidden = kNew;
    return {};
  }
  Creation takeOver() override {
    world_.steps += "take-over ";
    return faults_.takeOver;
  }
  SystemError reserve(std::uint64_t length) override {
    EXPECT_EQ(length, 4u);
    // The last step of a full creation, hence no trailing space: the whole run reads "check make
    // take-over reserve".
    world_.steps += "reserve";
    return faults_.reserve;
  }

  FileHandle newFile() const override { return {world_.newFileOpen ? 5 : -1}; }
  const std::string& sharedPath() const override { return shared_; }

  // Besides answering, this plays the other program: it changes the name at the moment the
  // protocol looks at the original. A takeover therefore comes after any nameState() asked
  // earlier. Each call sets the name again, so one made after an exchange would overwrite kNew
  // there.
  FileStateResult originalState() override {
    FileState state = stateOfFile(kRead);
    // The size becomes 5 where the state given at creation says 4, which is the only sign of the
    // write.
    if (faults_.originalWritten)
      ++state.size;
    if (faults_.takenOverBy != kNone)
      world_.name = faults_.takenOverBy;
    return {state, {}};
  }
  FileStateResult nameState() override { return stateOfName(world_.name); }
  FileStateResult hiddenState() override { return stateOfName(world_.hidden); }
  bool leaseBroken() override { return faults_.leaseBroken; }
  void releaseLease() override { world_.leaseHeld = false; }

  SystemError nameNewFile() override {
    expectHeld();
    if (faults_.naming.failed())
      return faults_.naming;
    world_.hidden = kNew;
    return {};
  }

  PlacingResult exchange() override {
    expectHeld();
    switch (faults_.exchange) {
      case Exchange::Works:
        // With a takeover, name and hidden go from kTheirs and kNew to kNew and kTheirs. The
        // displaced file can then be examined through hiddenState(), and a second swap in
        // exchangeBack() restores both.
        std::swap(world_.name, world_.hidden);
        return {Placing::Exchanged, {}};
      case Exchange::Unsupported:
        // The 22 must not reach the caller: a replace that succeeds afterwards is expected to
        // report code 0.
        return {Placing::CannotExchange, {SystemError::Kind::Other, 22}};
      default:
        return {Placing::Failed, kRefused};
    }
  }

  SystemError exchangeBack() override {
    if (faults_.exchangeBackFails)
      return kRefused;
    std::swap(world_.name, world_.hidden);
    return {};
  }

  PlacingResult replace() override {
    expectHeld();
    switch (faults_.replace) {
      case Replace::Works:
        // Unlike the exchange, this drops the old file at once, so nothing is left to swap back
        // and a changed name has to be noticed beforehand.
        world_.name = world_.hidden;
        world_.hidden = kNone;
        return {Placing::Replaced, {}};
      case Replace::LosesTheOldFile:
        // The new file stays under the hidden name while the real name is free, which is the one
        // state in which moveToFreeName() can succeed.
        world_.name = kNone;
        return {Placing::OldFileGone, {SystemError::Kind::Other, 1176}};
      case Replace::FindsItChanged:
        world_.name = kTheirs;
        return {Placing::Changed, {SystemError::Kind::Changed, 0}};
      default:
        return {Placing::Failed, kRefused};
    }
  }

  SystemError moveToFreeName() override {
    // An occupied name is refused rather than overwritten.
    if (faults_.moveFails || world_.name != kNone)
      return kRefused;
    world_.name = world_.hidden;
    world_.hidden = kNone;
    return {};
  }

  // A failed removal has no way to report itself. The case "old name not removed" therefore
  // expects Committed, with kRead still under the hidden name.
  void removeHiddenName() override {
    if (forgotten_ || faults_.removalFails)
      return;
    world_.hidden = kNone;
  }
  // The World's hidden entry stays as it is: the file remains, and only the duty to remove it
  // ends.
  void forgetHiddenName() override { forgotten_ = true; }
  std::string hiddenPath() const override { return "dir/.data.hidden"; }

  SystemError flushDirectory() override { return faults_.flush; }
  SystemError closeNewFile() override {
    // Only the close that finds the file open can report the fault; a repeated one, such as the
    // destructor's, succeeds.
    const bool wasOpen = world_.newFileOpen;
    world_.newFileOpen = false;
    return wasOpen ? faults_.close : SystemError{};
  }

  void holdInterruptions() override {
    // Counts the new hold before comparing, so a single hold gives a depth of 1 and a nested one
    // 2.
    world_.deepestHold = std::max(world_.deepestHold, ++world_.holds);
  }
  void releaseInterruptions() override { --world_.holds; }

 private:
  static FileStateResult stateOfName(int id) {
    // An absent name is an error with an empty state, not a state of file 0.
    if (id == kNone)
      return {{}, {SystemError::Kind::Other, 2}};
    return {stateOfFile(id), {}};
  }
  void expectHeld() const { EXPECT_GT(world_.holds, 0) << "a name moved without a hold"; }

  World& world_;
  // A copy, so a temporary such as the `Faults{}` of the discard test may end before the steps do.
  const Faults faults_;
  const std::string shared_;
  bool forgotten_ = false;
};

// Each row commits in a World of its own, then compares the outcome and what both names hold, once
// while the replacement exists and again after it is destroyed.
TEST(ReplacementTest, TheCommitLeavesTheNameWithTheSortedFileOrWithWhatWasThere) {
  const SystemError flushFailed = {SystemError::Kind::Other, 5};
  const SystemError noFlush = {SystemError::Kind::NotSupported, 22};
  const SystemError closeFailed = {SystemError::Kind::Other, 122};
  const struct {
    const char* what;
    Faults faults;
    CommitOutcome outcome;
    std::int64_t code;  // of the result's error
    int name;           // what the name holds afterwards
    int hidden;         // what the hidden name holds afterwards
    bool atClose = false;
    bool kept = false;
  } cases[] = {
      {"exchanged", {}, CommitOutcome::Committed, 0, kNew, kNone},
      {"hidden name not to be had", {.naming = kRefused}, CommitOutcome::Failed, 13, kRead, kNone},
      {"written since the read",
       {.originalWritten = true},
       CommitOutcome::Changed,
       0,
       kRead,
       kNone},
      {"exchange refused",
       {.exchange = Exchange::Refused},
       CommitOutcome::Failed,
       13,
       kRead,
       kNone},
      {"name taken over, exchanged back",
       {.takenOverBy = kTheirs},
       CommitOutcome::Changed,
       0,
       kTheirs,
       kNone},
      {"lease broken, exchanged back",
       {.leaseBroken = true},
       CommitOutcome::Changed,
       0,
       kRead,
       kNone},
      // Neither file is lost: the other one stays under the hidden name.
      {"exchange back refused",
       {.takenOverBy = kTheirs, .exchangeBackFails = true},
       CommitOutcome::Failed,
       13,
       kNew,
       kTheirs},
      {"old name not removed", {.removalFails = true}, CommitOutcome::Committed, 0, kNew, kRead},
      {"directory not flushed", {.flush = flushFailed}, CommitOutcome::Unflushed, 5, kNew, kNone},
      {"directory cannot be flushed", {.flush = noFlush}, CommitOutcome::Committed, 0, kNew, kNone},
      {"new file's close failed",
       {.close = closeFailed},
       CommitOutcome::Unflushed,
       122,
       kNew,
       kNone,
       true},
      {"replaced without an exchange",
       {.exchange = Exchange::Unsupported},
       CommitOutcome::Committed,
       0,
       kNew,
       kNone},
      {"name taken over, not replaced",
       {.takenOverBy = kTheirs, .exchange = Exchange::Unsupported},
       CommitOutcome::Changed,
       0,
       kTheirs,
       kNone},
      {"lease broken, not replaced",
       {.exchange = Exchange::Unsupported, .leaseBroken = true},
       CommitOutcome::Changed,
       0,
       kRead,
       kNone},
      {"name taken over at the replace",
       {.exchange = Exchange::Unsupported, .replace = Replace::FindsItChanged},
       CommitOutcome::Changed,
       0,
       kTheirs,
       kNone},
      {"replace refused",
       {.exchange = Exchange::Unsupported, .replace = Replace::Fails},
       CommitOutcome::Failed,
       13,
       kRead,
       kNone},
      {"old file lost, new one moved in",
       {.exchange = Exchange::Unsupported, .replace = Replace::LosesTheOldFile},
       CommitOutcome::Committed,
       0,
       kNew,
       kNone},
      // The only copy of the lines is never removed.
      {"old file lost, new one kept",
       {.exchange = Exchange::Unsupported, .replace = Replace::LosesTheOldFile, .moveFails = true},
       CommitOutcome::FailedKept,
       1176,
       kNone,
       kNew,
       false,
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    World world;
    {
      // The inner block ends the replacement's life before the last checks, so its destructor's
      // effects are seen too.
      const std::unique_ptr<Replacement> replacement =
          makeReplacement(std::make_unique<FakeSteps>(world, test.faults), stateOfFile(kRead), 4,
                          false)
              .replacement;
      ASSERT_TRUE(replacement);
      const CommitResult result = replacement->commit();
      EXPECT_EQ(result.outcome, test.outcome);
      // When the old file is lost and the move fails as well, the expected code is the replace's
      // 1176, not the move's 13.
      EXPECT_EQ(result.error.code, test.code);
      EXPECT_EQ(result.atClose, test.atClose);
      EXPECT_EQ(replacement->kept(), test.kept ? "dir/.data.hidden" : "");
      EXPECT_EQ(world.holds, 0);
      // The lease is given up when the commit ends as Committed, Unflushed or Changed, and stays
      // held after the two failures, where the caller still has the original to deal with.
      EXPECT_EQ(world.leaseHeld,
                test.outcome == CommitOutcome::Failed || test.outcome == CommitOutcome::FailedKept);
      EXPECT_EQ(world.name, test.name);
      EXPECT_EQ(world.hidden, test.hidden);
    }
    // Nothing changes once the object is gone, as it discards.
    EXPECT_EQ(world.name, test.name);
    // For the kept file this still expects kNew: destroying the replacement must not remove the
    // only copy of the lines.
    EXPECT_EQ(world.hidden, test.hidden);
    EXPECT_FALSE(world.newFileOpen);
  }
}

TEST(ReplacementTest, ADiscardedReplacementLeavesTheNameAlone) {
  // Made under its hidden name, where the system makes no unnamed files.
  World world{.unnamed = false};
  const std::unique_ptr<Replacement> replacement =
      makeReplacement(std::make_unique<FakeSteps>(world, Faults{}), stateOfFile(kRead), 4, false)
          .replacement;
  ASSERT_TRUE(replacement);
  EXPECT_EQ(world.hidden, kNew);
  EXPECT_EQ(replacement->file().value, 5);
  replacement->discard();
  EXPECT_FALSE(world.newFileOpen);
  EXPECT_EQ(world.name, kRead);
  EXPECT_EQ(world.hidden, kNone);
  EXPECT_EQ(world.holds, 0);
  // One hold was taken at some point and none was nested inside another.
  EXPECT_EQ(world.deepestHold, 1);
}

// A step that fails must be the last one taken, and whatever make() had set up must be gone when
// makeReplacement() returns.
TEST(ReplacementTest, ACreationThatStopsLeavesNothingAndSaysWhy) {
  const SystemError full = {SystemError::Kind::Other, 28};
  const struct {
    const char* what;
    Faults faults;
    std::string steps;  // taken, in order
    std::int64_t code;  // of the result's error
    // Tells the two ways of stopping apart: a declined creation has code 0 and is not replaceable,
    // while a system error has its code and leaves this true.
    bool replaceable;
  } cases[] = {
      {"made", {}, "check make take-over reserve", 0, true},
      {"declined before anything is made", {.check = Creation::declined()}, "check ", 0, false},
      {"refused before anything is made", {.check = {full}}, "check ", 28, true},
      {"directory closed to new files", {.make = Creation::declined()}, "check make ", 0, false},
      {"owner not to be taken over",
       {.takeOver = Creation::declined()},
       "check make take-over ",
       0,
       false},
      {"no room", {.reserve = full}, "check make take-over reserve", 28, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    World world{.unnamed = false};
    const ReplacementResult made = makeReplacement(std::make_unique<FakeSteps>(world, test.faults),
                                                   stateOfFile(kRead), 4, false);
    EXPECT_EQ(world.steps, test.steps);
    EXPECT_EQ(made.error.code, test.code);
    EXPECT_EQ(made.replaceable, test.replaceable);
    EXPECT_EQ(made.replacement != nullptr, test.code == 0 && test.replaceable);
    // With "no room", make() has opened the file and set the hidden name before reserve() reports
    // 28; both must be undone although no replacement is handed out.
    EXPECT_EQ(world.newFileOpen, made.replacement != nullptr);
    EXPECT_EQ(world.hidden, made.replacement != nullptr ? kNew : kNone);
  }
}

}  // namespace
}  // namespace linesort::platform
