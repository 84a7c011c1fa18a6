// Cuts an open input file into lines.
//
// A line feed ends a line; one carriage return right before it is removed
// too. Bytes after the last line feed form a final line (one trailing CR
// removed). A raw line may hold at most maxBufferSize - 1 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/files.h"

namespace linesort {

enum class StopReason {
  None,  // still reading
  EndOfInput,
  LineTooLong,
  ReadFailure,
};

class LineReader {
 public:
  static constexpr std::size_t kMaxBufferSize = 65536;

  // Borrows `file`; never closes it. Reads nothing until the first nextLine().
  LineReader(platform::Files& files, platform::FileHandle file,
             std::size_t maxBufferSize = kMaxBufferSize);

  // True when a line is available through currentLine(); false once reading
  // has stopped, with stopReason() telling why.
  [[nodiscard]] bool nextLine();

  // The line found by the last successful nextLine(), without its line end.
  // Valid only until the next call of nextLine().
  [[nodiscard]] std::string_view currentLine() const { return current_; }

  [[nodiscard]] StopReason stopReason() const { return stopReason_; }

  // The failure behind StopReason::ReadFailure.
  [[nodiscard]] platform::SystemError readError() const { return readError_; }

  // How many lines have been handed out so far.
  [[nodiscard]] std::size_t linesHandedOut() const { return linesHandedOut_; }

  // How many bytes of the file have been read so far.
  [[nodiscard]] std::uint64_t bytesRead() const { return bytesRead_; }

 private:
  [[nodiscard]] bool handOut(std::size_t length, std::size_t consumed);

  platform::Files& files_;
  platform::FileHandle file_;
  std::size_t maxBufferSize_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;    // first waiting byte
  std::size_t end_ = 0;      // one past the last waiting byte
  std::size_t scanned_ = 0;  // waiting bytes before this position hold no LF
  std::string_view current_;
  StopReason stopReason_ = StopReason::None;
  platform::SystemError readError_;
  std::size_t linesHandedOut_ = 0;
  std::uint64_t bytesRead_ = 0;
};

}  // namespace linesort
