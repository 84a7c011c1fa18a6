#include "sorting/line_writer.h"

#include <cstring>

#include "sorting/messages.h"
#include "sorting/prefetch.h"

namespace linesort {
namespace {

// How many lines ahead the gathering loop asks for a line's bytes, which
// lie in the arena in reading order, not in sorted order: far enough that
// the memory's latency is hidden behind the copies of the lines between.
constexpr std::size_t kPrefetchDistance = 48;

}  // namespace

LineWriter::LineWriter(platform::Files& files, platform::Console& console,
                       platform::FileHandle output, std::string_view path, OnFailure onFailure,
                       std::span<char> buffer, std::string_view lineEnd)
    : files_(files),
      console_(console),
      output_(output),
      path_(path),
      onFailure_(onFailure),
      lineEnd_(lineEnd),
      buffer_(buffer),
      // One byte to spare: add() stores both bytes of a line end always.
      capacity_(buffer.size() - 1) {}

bool LineWriter::finish() {
  if (used_ != 0)
    sendQueued();
  return allWritten_;
}

void LineWriter::addSlowly(std::string_view line) {
  if (stopped_)
    return;
  if (!perLine_) {
    sendQueued();
    if (!perLine_ && !stopped_) {
      add(line);
      return;
    }
  }
  if (stopped_)
    return;
  char* const request = buffer_.data();
  std::memcpy(request, line.data(), line.size());
  std::memcpy(request + line.size(), lineEnd_.data(), lineEnd_.size());
  writeOneRequest({request, line.size() + lineEnd_.size()});
}

void LineWriter::writeOneRequest(std::string_view request) {
  const platform::WriteResult result = files_.writeAll(output_, request);
  if (result.error.failed())
    fail(result.error);
}

void LineWriter::sendQueued() {
  const std::size_t used = used_;
  used_ = 0;
  const platform::WriteResult result = files_.writeAll(output_, {buffer_.data(), used});
  sent_ += result.bytes;
  if (progress_ != nullptr)
    progress_->advance(sent_);
  if (!result.error.failed())
    return;

  // Every queued line ends in an LF, which lines never hold. The failing
  // byte lies in the first line that did not go out whole; a failure
  // reported after the last byte belongs to the last line.
  const char* const queued = buffer_.data();
  std::size_t failedEnd = 0;
  while (failedEnd < used) {
    const void* lineFeed = std::memchr(queued + failedEnd, '\n', used - failedEnd);
    failedEnd = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - queued) + 1;
    if (failedEnd > result.bytes)
      break;
  }
  fail(result.error);
  if (stopped_)
    return;
  // The rest of the queue went out with the failing line; each of its lines
  // now gets a request of its own, in place in the buffer.
  while (failedEnd < used) {
    const void* lineFeed = std::memchr(queued + failedEnd, '\n', used - failedEnd);
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(lineFeed) - queued) + 1;
    writeOneRequest({queued + failedEnd, end - failedEnd});
    failedEnd = end;
  }
}

void LineWriter::fail(platform::SystemError error) {
  allWritten_ = false;
  capacity_ = 0;
  perLine_ = true;
  if (onFailure_ == OnFailure::Stop) {
    stopped_ = true;
    failure_ = error;
    return;
  }
  if (progress_ != nullptr)
    progress_->erase();
  logError(console_, describe("write", path_, files_.reason(error)));
}

void addLines(LineWriter& writer, const LineStore& lines) {
  const std::span<const LineEntry> entries = lines.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kPrefetchDistance < entries.size()) {
      const LineEntry& ahead = entries[i + kPrefetchDistance];
      const char* bytes = lines.data(ahead);
      // Both ends: a short line often straddles two cache lines.
      prefetch(bytes);
      prefetch(bytes + ahead.length());
    }
    writer.add(lines.bytes(entries[i]));
  }
}

}  // namespace linesort
