#include "sorting/line_reader.h"

#include <cstring>
#include <new>

namespace linesort {

LineReader::LineReader(platform::Files& files, platform::FileHandle file, std::size_t maxBufferSize)
    : files_(files),
      file_(file),
      maxBufferSize_(maxBufferSize),
      buffer_(new (std::nothrow) char[maxBufferSize]) {}

bool LineReader::handOut(std::size_t length, std::size_t consumed) {
  current_ = std::string_view(buffer_.get() + begin_, length);
  begin_ += consumed;
  scanned_ = begin_;
  ++linesHandedOut_;
  return true;
}

bool LineReader::nextLine() {
  if (!buffer_) {
    stopReason_ = StopReason::ReadFailure;
    readError_ = {platform::SystemError::Kind::OutOfMemory, 0};
    return false;
  }
  for (;;) {
    // A complete line waits in the buffer.
    if (scanned_ < end_) {
      const char* base = buffer_.get();
      const void* lineFeed = std::memchr(base + scanned_, '\n', end_ - scanned_);
      if (lineFeed != nullptr) {
        const std::size_t lfAt = static_cast<const char*>(lineFeed) - base;
        std::size_t length = lfAt - begin_;
        if (length > 0 && base[lfAt - 1] == '\r')
          --length;
        return handOut(length, lfAt + 1 - begin_);
      }
      scanned_ = end_;
    }

    // Reading has stopped: what still waits is the final line.
    if (stopReason_ != StopReason::None) {
      if (begin_ == end_)
        return false;
      std::size_t length = end_ - begin_;
      if (buffer_[end_ - 1] == '\r')
        --length;
      return handOut(length, end_ - begin_);
    }

    // One unfinished line fills the whole buffer.
    if (end_ - begin_ == maxBufferSize_) {
      stopReason_ = StopReason::LineTooLong;
      // The start of the over-long line is never handed out, not even to a
      // caller that asks again.
      begin_ = end_ = scanned_ = 0;
      return false;
    }

    // Make the room contiguous at the end, then read as much as fits.
    if (end_ == maxBufferSize_) {
      const std::size_t waiting = end_ - begin_;
      std::memmove(buffer_.get(), buffer_.get() + begin_, waiting);
      begin_ = 0;
      end_ = waiting;
      scanned_ = waiting;
    } else if (begin_ == end_) {
      begin_ = end_ = scanned_ = 0;
    }
    const platform::ReadResult result =
        files_.read(file_, std::span<char>(buffer_.get() + end_, maxBufferSize_ - end_));
    if (result.error.failed()) {
      stopReason_ = StopReason::ReadFailure;
      readError_ = result.error;
    } else if (result.bytes == 0) {
      stopReason_ = StopReason::EndOfInput;
    } else {
      end_ += result.bytes;
      bytesRead_ += result.bytes;
    }
  }
}

}  // namespace linesort
