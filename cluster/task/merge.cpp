/*
 * Merges sorted byte ranges of files into one output while holding only a block of each in memory.
 * mergeCommand parses the arguments for mergePieces, which wraps each piece in a PieceReader,
 * takes the lines in order from a LoserTree and passes them to a LineWriter. Lines travel as views
 * into the readers' blocks, so each is written before its reader moves on. A reader that fails
 * just stops giving lines and keeps the cause, which is looked up after the loop.
 */
#include "cluster/task/merge.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "cluster/task/commands.h"
#include "sorting/line_store.h"
#include "sorting/line_writer.h"
#include "sorting/loser_tree.h"
#include "sorting/memory_plan.h"
#include "sorting/messages.h"

namespace linesort::task {
namespace {

// Each piece is read in blocks of up to 1 MiB, few reads for a part;
// with many pieces (a large input cut into many runs) the blocks shrink so
// that a merge takes about 64 MiB at most, down to blocks of 128 KiB,
// which still hold a longest line with its CR LF.
constexpr std::size_t kLargestReadBuffer = std::size_t{1} << 20;
constexpr std::size_t kSmallestReadBuffer = std::size_t{128} << 10;
constexpr std::size_t kReadMemory = std::size_t{64} << 20;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
// A longest line with its CR LF.
constexpr std::size_t kLongestRecord = LineStore::kMaxLineLength + 2;
static_assert(kSmallestReadBuffer >= kLongestRecord && kWriteBuffer >= kLeastWriteBuffer);

// Up to 64 pieces get 1 MiB each and 128 pieces get 512 KiB. From 512 pieces on each gets the
// least size, so the total grows with their number. The max avoids a division by zero for no
// pieces.
std::size_t readBufferFor(std::size_t pieces) {
  const std::size_t share = kReadMemory / std::max<std::size_t>(pieces, 1);
  return std::clamp(share, kSmallestReadBuffer, kLargestReadBuffer);
}

// The lines of one piece, without their CR LF, read in large blocks.
class PieceReader final : public LineSource {
 public:
  // The buffer stays the caller's and has to outlive the reader. An end before the start counts as
  // an empty piece, so the unsigned subtraction cannot wrap.
  PieceReader(platform::Files& files, const Piece& piece, char* buffer, std::size_t capacity)
      : files_(files),
        file_(piece.file),
        offset_(piece.start),
        remaining_(piece.end > piece.start ? piece.end - piece.start : 0),
        buffer_(buffer),
        capacity_(capacity) {}

  // Why the reading stopped early: a failed read, or bytes that are not
  // whole lines as linesort writes them.
  [[nodiscard]] platform::SystemError error() const { return error_; }
  [[nodiscard]] bool damaged() const { return damaged_; }

  // Hands out the next whole line in the block, or reads more and looks again. The view holds
  // until the following call, which may move or overwrite the block. False means the end, a failed
  // read or damage; error() and damaged() tell which.
  bool next(std::string_view& line) override {
    for (;;) {
      if (begin_ < end_) {
        const void* lineFeed = std::memchr(buffer_ + begin_, '\n', end_ - begin_);
        if (lineFeed != nullptr) {
          const auto at = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - buffer_);
          // In "ab\r\n" read from 0 the line feed is at 3 and the line has 2 bytes. A line feed at
          // begin_ has no CR of its own, so that is tested before looking one byte back.
          if (at == begin_ || buffer_[at - 1] != '\r' ||
              at - 1 - begin_ > LineStore::kMaxLineLength)
            return stop();
          line = {buffer_ + begin_, at - 1 - begin_};
          begin_ = at + 1;
          return true;
        }
      }
      // The block holds no line feed here. Bytes left over at the piece's end are a cut line, and
      // kLongestRecord bytes without a line feed are too long for one.
      if (remaining_ == 0 || end_ - begin_ >= kLongestRecord)
        return begin_ == end_ ? false : stop();
      // Moving the unfinished line to the front makes room. It is shorter than kLongestRecord and
      // the block is not, so the read below always asks for at least one byte.
      if (begin_ != 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const auto room =
          static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - end_, remaining_));
      const platform::ReadResult result = files_.readAt(file_, offset_, {buffer_ + end_, room});
      if (result.error.failed()) {
        error_ = result.error;
        return false;
      }
      if (result.bytes == 0)
        return stop();  // the file ended before the piece did
      end_ += result.bytes;
      offset_ += result.bytes;
      remaining_ -= result.bytes;
    }
  }

 private:
  bool stop() {
    damaged_ = true;
    return false;
  }

  platform::Files& files_;
  platform::FileHandle file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  char* buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  platform::SystemError error_;
  bool damaged_ = false;
};

// Where flushing is not supported, the merge still counts as done.
bool flushFailed(platform::SystemError error) {
  return error.failed() && error.kind != platform::SystemError::Kind::NotSupported;
}

}  // namespace

bool mergePieces(platform::Files& files, platform::Console& console, std::span<const Piece> pieces,
                 platform::FileHandle output, const MergeNames& names) {
  const std::size_t readBuffer = readBufferFor(pieces.size());
  // The writer's 1 MiB comes first, then one block for each piece: 3 pieces take 4 MiB, and the
  // block of piece 2 starts at 3 MiB.
  const std::size_t bytes = kWriteBuffer + pieces.size() * readBuffer;
  const std::unique_ptr<char[]> memory(new (std::nothrow) char[bytes]);
  if (!memory) {
    printError(console, describe("read", names.pieces, kOutOfMemory));
    return false;
  }
  std::vector<PieceReader> readers;
  // sources keeps pointers to the elements of readers, so readers must not reallocate as it grows.
  readers.reserve(pieces.size());
  std::vector<LineSource*> sources;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    readers.emplace_back(files, pieces[k], memory.get() + kWriteBuffer + k * readBuffer,
                         readBuffer);
    sources.push_back(&readers.back());
  }
  LineWriter writer(files, console, output, names.output, LineWriter::OnFailure::Stop,
                    {memory.get(), kWriteBuffer});
  LoserTree tree(std::move(sources));
  std::string_view line;
  while (!writer.stopped() && tree.next(line)) {
    writer.add(line);
    tree.pop();
  }
  // To the loop a failed reader looks like one that has ended, so without this check a merge with
  // lines missing would pass as complete. Lines merged before the failure may already be in the
  // output.
  for (const PieceReader& reader : readers) {
    if (reader.error().failed()) {
      printError(console, describe("read", names.pieces, files.reason(reader.error())));
      return false;
    }
    if (reader.damaged()) {
      printError(console, describe("read", names.pieces, "the file is damaged"));
      return false;
    }
  }
  if (!writer.finish()) {
    printError(console, describe("write", names.output, files.reason(writer.failure())));
    return false;
  }
  const platform::SystemError flushed = files.flush(output);
  if (flushFailed(flushed)) {
    printError(console, describe("sync", names.output, files.reason(flushed)));
    return false;
  }
  return true;
}

namespace {

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc{} && stop == end;
}

// "3:0:128" is handle 3, bytes 0 up to 128. A third colon is refused because parseNumber must use
// up the whole text; equal start and end are accepted as an empty piece.
bool parsePiece(std::string_view text, Piece& piece) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos)
    return false;
  if (!parseNumber(text.substr(0, first), piece.file.value) || piece.file.value < 0)
    return false;
  return parseNumber(text.substr(first + 1, second - first - 1), piece.start) &&
         parseNumber(text.substr(second + 1), piece.end) && piece.start <= piece.end;
}

int misused(platform::Console& console, const std::string& text) {
  printError(console, "merge: " + text);
  return kMisused;
}

}  // namespace

int mergeCommand(platform::System& system, std::span<const std::string> arguments) {
  std::optional<std::intptr_t> output;
  std::string outputName;
  std::string piecesName;
  std::vector<Piece> pieces;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    const std::string& argument = arguments[k];
    const bool valued = k + 1 < arguments.size();
    if (argument == "--output" && valued) {
      std::intptr_t handle = 0;
      if (!parseNumber(std::string_view(arguments[++k]), handle) || handle < 0)
        return misused(system, "--output takes a handle's number");
      output = handle;
    } else if (argument == "--output-name" && valued) {
      outputName = arguments[++k];
    } else if (argument == "--pieces-name" && valued) {
      piecesName = arguments[++k];
    } else {
      // An option that comes last, without its value, also lands here and is refused as not a
      // piece.
      Piece piece;
      if (!parsePiece(argument, piece))
        return misused(system, "not a piece (HANDLE:START:END): " + argument);
      pieces.push_back(piece);
    }
  }
  if (!output)
    return misused(system, "--output is missing");
  // The names are views of the two local strings, which live until the merge returns.
  const MergeNames names{piecesName, outputName};
  return mergePieces(system, system, pieces, platform::FileHandle{*output}, names) ? kDone
                                                                                   : kFailed;
}

}  // namespace linesort::task
