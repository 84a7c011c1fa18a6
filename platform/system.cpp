/*
 * Supplies the bodies of System that call no operating system directly: wording for two kinds of
 * error, copying refused as not supported, large blocks from malloc, and a write repeated until
 * every byte is out.
 */
#include "platform/system.h"

#include <cstdlib>

namespace linesort::platform {

std::string System::reason(SystemError error) {
  switch (error.kind) {
    case SystemError::Kind::IsDirectory:
      return "is a directory";
    case SystemError::Kind::OutOfMemory:
      return "out of memory";
    case SystemError::Kind::None:
    case SystemError::Kind::NotSupported:
    case SystemError::Kind::NotReplaceable:
    case SystemError::Kind::Changed:
    case SystemError::Kind::Other:
      break;
  }
  return reasonText(error);
}

CopyResult System::createCopy(FileHandle, std::uint64_t) {
  return {{}, {SystemError::Kind::NotSupported, 0}, {}};
}

SystemError System::removeCopy(FileHandle copy) {
  return close(copy);
}

// Null when malloc fails. The block must go back through freeLarge(), which pairs this malloc with
// free.
void* System::allocateLarge(std::size_t size) {
  return std::malloc(size);
}

void System::freeLarge(void* memory, std::size_t) {
  std::free(memory);
}

WriteResult System::writeAll(FileHandle file, std::span<const char> bytes) {
  WriteResult total;
  while (total.bytes < bytes.size()) {
    const WriteResult step = writeSome(file, bytes.subspan(total.bytes));
    // Counted before the error is looked at: a step that writes 1 byte and then fails still adds
    // that byte.
    total.bytes += step.bytes;
    if (step.error.failed()) {
      total.error = step.error;
      return total;
    }
  }
  return total;
}

}  // namespace linesort::platform
