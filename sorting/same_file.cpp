#include "sorting/same_file.h"

#include "sorting/messages.h"

namespace linesort {

bool SameFile::inPlace(platform::FileHandle input) {
  // Decided before reading: a pipe that is both input and output would be
  // drained by the reading and then wait for a reader forever.
  return resolvesToInput(input) && !isDevice(input);
}

bool SameFile::resolvesToInput(platform::FileHandle input) {
  inputPlace_ = files_.resolve(settings_.inputPath).place;
  outputPlace_ = files_.resolve(settings_.outputPath).place;
  if (!outputPlace_)
    return false;
  if (inputPlace_ && inputPlace_->sameEntry(*outputPlace_))
    return true;
  const platform::FileStateResult named = outputPlace_->entry();
  const platform::FileStateResult opened = files_.fileState(input);
  return !named.error.failed() && !opened.error.failed() &&
         platform::sameIdentity(named.state, opened.state);
}

bool SameFile::isDevice(platform::FileHandle input) {
  const platform::FileStateResult state = files_.fileState(input);
  return !state.error.failed() && state.state.kind == platform::FileKind::Device;
}

bool SameFile::lock(platform::FileHandle input, bool exclusive) {
  const platform::FileStateResult state = files_.fileState(input);
  if (state.error.failed() || state.state.kind != platform::FileKind::Regular)
    return true;
  if (files_.lock(input, exclusive) != platform::LockOutcome::Busy)
    return true;
  fail("lock", settings_.inputPath, "another linesort run is using the file");
  return false;
}

bool SameFile::canBeRewritten(platform::FileHandle input) {
  const platform::FileStateResult state = files_.fileState(input);
  if (state.error.failed()) {
    fail("open", settings_.outputPath, files_.reason(state.error));
    return false;
  }
  opened_ = state.state;
  switch (state.state.kind) {
    case platform::FileKind::Regular:
      break;
    // Reading a directory fails, and says so.
    case platform::FileKind::Directory:
      return true;
    case platform::FileKind::Pipe:
      fail("open", settings_.outputPath, "input and output are the same pipe");
      return false;
    case platform::FileKind::Device:
    case platform::FileKind::Other:
      fail("open", settings_.outputPath, "input and output are the same file");
      return false;
  }
  // A name through /proc of a file that was removed leads nowhere, or to
  // another file of the name the removed one had.
  if (outputPlace_->removedBeforehand()) {
    fail("open", settings_.outputPath, "the file has no name any more");
    return false;
  }
  if (!nameHoldsInput()) {
    fail("read", settings_.inputPath, kChangedWhileRead);
    return false;
  }
  return true;
}

bool SameFile::nameHoldsInput() {
  const platform::FileStateResult named = outputPlace_->entry();
  return !named.error.failed() && platform::sameIdentity(named.state, opened_);
}

// Lines that another process writes into the file while it is read could
// be half read, and a file put in its place would be lost by the
// replacement.
bool SameFile::unchangedSinceOpen(platform::FileHandle input) {
  if (platform::unchangedSince(opened_, files_.fileState(input)) && nameHoldsInput())
    return true;
  fail("read", settings_.inputPath, kChangedWhileRead);
  return false;
}

void SameFile::fail(std::string_view operation, std::string_view path, std::string_view reason) {
  progress_.erase();
  printError(console_, describe(operation, path, reason));
}

}  // namespace linesort
