#include "sorting/line_writer.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "sorting/logger.h"
#include "sorting/prefetch.h"

namespace linesort {
namespace {

constexpr std::size_t kRequestSize = std::size_t{1} << 20;
// Room for the longest line with its CR LF: enough for one line a request.
constexpr std::size_t kLineRequestSize = LineStore::kMaxLineLength + 2;
// How many lines ahead the gathering loop asks for a line's bytes, which
// lie in the arena in reading order, not in sorted order.
constexpr std::size_t kPrefetchDistance = 16;

class Writer {
 public:
  Writer(platform::System& system, platform::FileHandle output, const LineStore& lines,
         std::string_view outputPath)
      : system_(system), output_(output), lines_(lines), outputPath_(outputPath) {}

  bool run() {
    const std::span<const LineEntry> entries = lines_.entries();
    // Without the large buffer the lines still go out, one request each.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kRequestSize]);
    if (!buffer)
      return writeEachLine(entries);

    std::size_t next = 0;
    while (next < entries.size()) {
      const std::size_t first = next;
      std::size_t used = 0;
      while (next < entries.size() && used + entries[next].length() + 2 <= kRequestSize) {
        if (next + kPrefetchDistance < entries.size())
          prefetch(lines_.data(entries[next + kPrefetchDistance]));
        used += put(entries[next], buffer.get() + used);
        ++next;
      }
      const platform::WriteResult result = system_.writeAll(output_, {buffer.get(), used});
      if (!result.error.failed())
        continue;

      // The failing byte lies in the first line that did not go out whole;
      // a failure reported after the last byte belongs to the last line.
      std::size_t failed = first;
      std::size_t end = entries[failed].length() + 2;
      while (end <= result.bytes && failed + 1 < next) {
        ++failed;
        end += entries[failed].length() + 2;
      }
      logFailure(result.error);
      (void)writeEachLine(entries.subspan(failed + 1));
      return false;
    }
    return true;
  }

 private:
  std::size_t put(const LineEntry& entry, char* destination) const {
    const std::size_t length = entry.length();
    if (length != 0)
      LineStore::copyBytes(destination, lines_.data(entry), length);
    destination[length] = '\r';
    destination[length + 1] = '\n';
    return length + 2;
  }

  // One request per line, as after a failure.
  [[nodiscard]] bool writeEachLine(std::span<const LineEntry> entries) {
    bool allWritten = true;
    for (const LineEntry& entry : entries) {
      const std::size_t used = put(entry, line_);
      const platform::WriteResult result = system_.writeAll(output_, {line_, used});
      if (result.error.failed()) {
        allWritten = false;
        logFailure(result.error);
      }
    }
    return allWritten;
  }

  void logFailure(platform::SystemError error) {
    std::string message = "[ERR] write ";
    message += outputPath_;
    message += ": ";
    message += system_.reason(error);
    message += "\r\n";
    logMessage(system_, message);
  }

  platform::System& system_;
  platform::FileHandle output_;
  const LineStore& lines_;
  std::string_view outputPath_;
  char line_[kLineRequestSize];
};

}  // namespace

bool writeLines(platform::System& system, platform::FileHandle output, const LineStore& lines,
                std::string_view outputPath) {
  return Writer(system, output, lines, outputPath).run();
}

}  // namespace linesort
