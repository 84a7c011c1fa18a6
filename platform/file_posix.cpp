#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/system.h"

namespace linesort::platform {
namespace {

SystemError errorFrom(int code) {
  switch (code) {
    case EISDIR:
      return {SystemError::Kind::IsDirectory, code};
    case ENOMEM:
      return {SystemError::Kind::OutOfMemory, code};
    default:
      return SystemError::other(code);
  }
}

int descriptor(FileHandle file) {
  return static_cast<int>(file.value);
}

OpenResult openPath(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return {{}, errorFrom(errno)};
  return {{fd}, {}};
}

void writeStream(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

class PosixSystem final : public System {
 public:
  OpenResult openForReading(const std::string& path) override { return openPath(path, O_RDONLY); }

  OpenResult createForWriting(const std::string& path) override {
    return openPath(path, O_WRONLY | O_CREAT | O_TRUNC);
  }

  ReadResult read(FileHandle file, std::span<char> room) override {
    for (;;) {
      const ssize_t got = ::read(descriptor(file), room.data(), room.size());
      if (got >= 0)
        return {static_cast<std::size_t>(got), {}};
      if (errno != EINTR)
        return {0, errorFrom(errno)};
    }
  }

  WriteResult writeSome(FileHandle file, std::span<const char> bytes) override {
    for (;;) {
      const ssize_t written = ::write(descriptor(file), bytes.data(), bytes.size());
      if (written > 0)
        return {static_cast<std::size_t>(written), {}};
      if (written < 0 && errno == EINTR)
        continue;
      // write(2) taking nothing without an error means no room is left.
      return {0, errorFrom(written == 0 ? ENOSPC : errno)};
    }
  }

  SystemError flush(FileHandle file) override {
    int result;
    do {
      result = ::fsync(descriptor(file));
    } while (result < 0 && errno == EINTR);
    if (result == 0)
      return {};
    // EINVAL and EROFS: the file kind does not support syncing (a pipe, a
    // terminal, /dev/null); there is nothing that could be lost.
    if (errno == EINVAL || errno == EROFS)
      return {SystemError::Kind::NotSupported, errno};
    return errorFrom(errno);
  }

  SystemError close(FileHandle file) override {
    // Never retry close on EINTR: the descriptor is gone either way.
    if (::close(descriptor(file)) == 0 || errno == EINTR)
      return {};
    return errorFrom(errno);
  }

  std::string reasonText(SystemError error) override {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the
    // buffer; the XSI one returns an int. Both are handled by the overloads.
    return fromStrerror(strerror_r(static_cast<int>(error.code), buffer, sizeof buffer), buffer);
  }

  LocalTime localTime() override {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (::localtime_r(&now, &parts) == nullptr)
      return {};
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  }

  void writeStandardOutput(std::string_view bytes) override { writeStream(STDOUT_FILENO, bytes); }
  void writeStandardError(std::string_view bytes) override { writeStream(STDERR_FILENO, bytes); }

 private:
  static std::string fromStrerror(const char* text, const char*) { return text; }
  static std::string fromStrerror(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
  }
};

}  // namespace

System& hostSystem() {
  static PosixSystem system;
  return system;
}

}  // namespace linesort::platform
