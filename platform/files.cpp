/*
 * Builds failure texts, the changed-file test and complete writes from the platform's virtual
 * calls and plain state values.
 */
#include "platform/files.h"

namespace linesort::platform {

std::string Files::reason(SystemError error) {
  switch (error.kind) {
    case SystemError::Kind::IsDirectory:
      return "is a directory";
    case SystemError::Kind::OutOfMemory:
      return "out of memory";
    // With no default label, compilers can warn when a new kind is not handled here.
    case SystemError::Kind::None:
    case SystemError::Kind::NotSupported:
    case SystemError::Kind::Changed:
    case SystemError::Kind::Other:
      break;
  }
  return reasonText(error);
}

bool sameIdentity(const FileState& one, const FileState& other) {
  return one.volume == other.volume && one.fileId == other.fileId;
}

bool unchangedSince(const FileState& before, const FileStateResult& now) {
  // A failed query counts as changed, whatever its state holds.
  return !now.error.failed() && sameIdentity(before, now.state) && now.state.size == before.size &&
         now.state.modified == before.modified && now.state.changed == before.changed;
}

WriteResult Files::writeAll(FileHandle file, std::span<const char> bytes) {
  WriteResult total;
  // Ends because each writeSome() takes at least one byte or fails; empty input succeeds without a
  // call.
  while (total.bytes < bytes.size()) {
    const WriteResult step = writeSome(file, bytes.subspan(total.bytes));
    // Added before the error test, as a failing step may have taken bytes: 6, then 2 with an
    // error, reports 8.
    total.bytes += step.bytes;
    if (step.error.failed()) {
      total.error = step.error;
      return total;
    }
  }
  return total;
}

}  // namespace linesort::platform
