/*
 * Holds the parts of Files that make no system call of their own: reason texts, fallbacks for
 * systems without copies, and writeAll() looping over writeSome().
 */
#include "platform/files.h"

namespace linesort::platform {

std::string Files::reason(SystemError error) {
  switch (error.kind) {
    case SystemError::Kind::IsDirectory:
      return "is a directory";
    case SystemError::Kind::OutOfMemory:
      return "out of memory";
    case SystemError::Kind::None:
    case SystemError::Kind::NotSupported:
    case SystemError::Kind::Changed:
    case SystemError::Kind::Other:
      break;
  }
  return reasonText(error);
}

std::string Files::keptReplacement(FileHandle) {
  return {};
}

CopyResult Files::createCopy(FileHandle, std::uint64_t) {
  return {{}, {SystemError::Kind::NotSupported, 0}, {}};
}

SystemError Files::removeCopy(FileHandle copy) {
  return close(copy);
}

WriteResult Files::writeAll(FileHandle file, std::span<const char> bytes) {
  WriteResult total;
  while (total.bytes < bytes.size()) {
    const WriteResult step = writeSome(file, bytes.subspan(total.bytes));
    // Added before the error check so that bytes taken by a failing request count too: 4 taken,
    // then 3 with an error, gives 7 and that error.
    total.bytes += step.bytes;
    if (step.error.failed()) {
      total.error = step.error;
      return total;
    }
  }
  return total;
}

}  // namespace linesort::platform
