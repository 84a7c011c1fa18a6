#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/console.h"
#include "platform/files.h"
#include "sorting/copy_bytes.h"
#include "sorting/line_store.h"
#include "sorting/memory_plan.h"
#include "sorting/progress.h"

namespace linesort {

// Writes lines, each followed by a line end, to an open file.
//
// The lines go out in requests that fill the buffer it is given, one
// request per line costing far more than the bytes. What the file shows
// after a failure is still what one request per line would give: the
// lines before the failing byte are in the file and the line that holds
// it keeps what was taken of it. What happens next depends on `OnFailure`:
// - LogEachLine: that line is logged once as "[ERR] write <path>:
//   <reason>\r\n", and every later line goes out in a request of its own,
//   each failure logged and skipped;
// - Stop: nothing more is written or logged; failure() tells why, and the
//   caller reports it.
class LineWriter {
 public:
  enum class OnFailure { LogEachLine, Stop };

  // Writes through `buffer`, which holds at least kLeastWriteBuffer bytes
  // and which the writer borrows. `lineEnd` is "\r\n" or "\n".
  // Failed lines are logged on `console`.
  LineWriter(platform::Files& files, platform::Console& console, platform::FileHandle output,
             std::string_view path, OnFailure onFailure, std::span<char> buffer,
             std::string_view lineEnd = "\r\n");
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line: at most LineStore::kMaxLineLength bytes, no LF.
  void add(std::string_view line) {
    const std::size_t size = line.size() + lineEnd_.size();
    if (size > capacity_ - used_) {
      addSlowly(line);
      return;
    }
    char* const destination = buffer_.data() + used_;
    if (!line.empty())
      copyBytes(destination, line.data(), line.size());
    // Both bytes always: the buffer has one to spare, and a fixed-size
    // store costs less than a call.
    destination[line.size()] = lineEnd_[0];
    destination[line.size() + 1] = lineEnd_[lineEnd_.size() - 1];
    used_ += size;
  }

  // Tells `progress` how many bytes have gone out, and erases its line
  // before a failure is logged.
  void reportTo(Progress& progress) { progress_ = &progress; }

  // The file the lines go to.
  [[nodiscard]] platform::FileHandle output() const { return output_; }

  // Sends what is queued. True when every line so far was written.
  [[nodiscard]] bool finish();

  // Whether a failure has stopped the writing (OnFailure::Stop only).
  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] platform::SystemError failure() const { return failure_; }

 private:
  void addSlowly(std::string_view line);
  void sendQueued();
  void writeOneRequest(std::string_view request);
  void fail(platform::SystemError error);

  platform::Files& files_;
  platform::Console& console_;
  platform::FileHandle output_;
  std::string_view path_;
  OnFailure onFailure_;
  std::string_view lineEnd_;
  std::span<char> buffer_;
  std::size_t capacity_;  // 0 once each line is a request of its own
  std::size_t used_ = 0;
  bool perLine_ = false;
  bool stopped_ = false;
  bool allWritten_ = true;
  platform::SystemError failure_;
  Progress* progress_ = nullptr;
  std::uint64_t sent_ = 0;
};

// Writes the lines of `lines` into `writer` in entry order.
void addLines(LineWriter& writer, const LineStore& lines);

}  // namespace linesort
