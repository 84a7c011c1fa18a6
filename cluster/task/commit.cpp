#include "cluster/task/commit.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "cluster/task/commands.h"
#include "sorting/line_reader.h"
#include "sorting/memory_plan.h"
#include "sorting/messages.h"
#include "sorting/output.h"
#include "sorting/progress.h"
#include "sorting/same_file.h"
#include "sorting/settings.h"

namespace linesort::task {
namespace {

// The driver's lines come on standard input.
constexpr platform::FileHandle kControl{0};
constexpr std::size_t kLongestControlLine = 4096;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
static_assert(kWriteBuffer >= kLeastWriteBuffer);

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc{} && stop == end;
}

int misused(platform::Console& console, const std::string& text) {
  printError(console, "commit: " + text);
  return kMisused;
}

class Commit {
 public:
  Commit(platform::System& system, const Settings& settings, platform::FileHandle input,
         platform::FileHandle lines)
      : system_(system),
        settings_(settings),
        input_(input),
        lines_(lines),
        progress_(system, system),
        sameFile_(system, system, settings_, progress_) {}

  int run() {
    if (!sameFile_.inPlace(input_)) {
      say("separate");
      return kDone;
    }
    if (!sameFile_.canBeRewritten(input_) || !sameFile_.lock(input_, true))
      return kFailed;
    // Another program's open for writing, up to the commit, shows in the
    // file's state where the system grants a lease.
    system_.takeLease(input_);
    buffer_.reset(new (std::nothrow) char[kWriteBuffer]);
    if (!buffer_) {
      printError(system_, describe("read", settings_.inputPath, kOutOfMemory));
      return kFailed;
    }
    if (!chooseTheWay())
      return kFailed;
    say("in place");
    std::uint64_t length = 0;
    const std::optional<std::string> create = heard();
    if (!create || !create->starts_with("create ") ||
        !parseNumber(std::string_view(*create).substr(7), length))
      return kFailed;
    // The workers have read every range by now.
    if (!sameFile_.unchangedSinceOpen(input_))
      return kFailed;
    const bool rewrite = output_ != nullptr;
    if (!rewrite) {
      output_ = replacementOutput(system_, system_, settings_, buffer(), progress_,
                                  sameFile_.original(input_), true);
      if (output_->open(length) != Output::Opened::Yes)
        return kFailed;
    }
    say(rewrite ? std::string("rewrite") : "shared " + output_->sharedPath());
    const std::optional<std::string> commit = heard();
    if (!commit || *commit != "commit") {
      output_->abandon();
      return kFailed;
    }
    const bool produced = !rewrite || copyLines();
    const Outcome outcome = output_->commit(produced);
    output_.reset();
    return outcome == Outcome::Written ? kDone : kFailed;
  }

 private:
  std::span<char> buffer() const { return {buffer_.get(), kWriteBuffer}; }

  // Whether a new file can take the input's place, found by making one
  // that is dropped at once. Where none can, the rewrite's copy is made
  // now, before the workers' runs fill the file's directory: its room is
  // asked for what the sorted lines can take at most, every line feed
  // become a CR LF and the last line given one.
  bool chooseTheWay() {
    output_ = replacementOutput(system_, system_, settings_, buffer(), progress_,
                                sameFile_.original(input_), true);
    const Output::Opened probed = output_->open(0);
    output_.reset();
    if (probed != Output::Opened::NotReplaceable)
      return probed == Output::Opened::Yes;
    std::uint64_t most = 2;
    for (std::uint64_t at = 0;;) {
      const platform::ReadResult got = system_.readAt(input_, at, buffer());
      if (got.error.failed()) {
        progress_.erase();
        printError(system_, describe("read", settings_.inputPath, system_.reason(got.error)));
        return false;
      }
      if (got.bytes == 0)
        break;
      const std::span<const char> read = buffer().first(got.bytes);
      most += got.bytes + static_cast<std::uint64_t>(std::count(read.begin(), read.end(), '\n'));
      at += got.bytes;
    }
    output_ =
        rewriteOutput(system_, system_, settings_, buffer(), progress_, sameFile_.original(input_));
    return output_->open(most) == Output::Opened::Yes;
  }

  void say(const std::string& line) { system_.writeStandardOutput(line + "\n"); }

  // One line from the driver; none at the end of its input or on a line
  // longer than any it sends.
  std::optional<std::string> heard() {
    std::string line;
    char byte = 0;
    while (line.size() < kLongestControlLine) {
      const platform::ReadResult got = system_.read(kControl, {&byte, 1});
      if (got.error.failed() || got.bytes == 0)
        return std::nullopt;
      if (byte == '\n')
        return line;
      line += byte;
    }
    return std::nullopt;
  }

  // The lines the workers wrote into the driver's file, into the rewrite's
  // copy. They are sorted already and end in CR LF.
  bool copyLines() {
    LineReader reader(system_, lines_);
    LineWriter& writer = output_->writer();
    while (reader.nextLine())
      writer.add(reader.currentLine());
    if (reader.stopReason() == StopReason::EndOfInput)
      return true;
    progress_.erase();
    const std::string reason = reader.stopReason() == StopReason::ReadFailure
                                   ? system_.reason(reader.readError())
                                   : std::string("the file is damaged");
    printError(system_, describe("read", settings_.outputPath, reason));
    return false;
  }

  platform::System& system_;
  const Settings& settings_;
  platform::FileHandle input_;
  platform::FileHandle lines_;
  Progress progress_;
  SameFile sameFile_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<Output> output_;
};

}  // namespace

int commitCommand(platform::System& system, std::span<const std::string> arguments) {
  std::optional<std::intptr_t> input;
  std::optional<std::intptr_t> lines;
  Settings settings;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    const std::string& argument = arguments[k];
    if (k + 1 >= arguments.size())
      return misused(system, "not an option with its value: " + argument);
    const std::string& value = arguments[++k];
    std::intptr_t handle = 0;
    if (argument == "--input-name") {
      settings.inputPath = value;
    } else if (argument == "--output-name") {
      settings.outputPath = value;
    } else if (argument == "--input" || argument == "--lines") {
      if (!parseNumber(std::string_view(value), handle) || handle < 0)
        return misused(system, argument + " takes a handle's number");
      (argument == "--input" ? input : lines) = handle;
    } else {
      return misused(system, "not an option with its value: " + argument);
    }
  }
  if (!input || !lines || settings.inputPath.empty() || settings.outputPath.empty())
    return misused(system, "--input, --lines, --input-name and --output-name are needed");
  Commit commit(system, settings, platform::FileHandle{*input}, platform::FileHandle{*lines});
  try {
    return commit.run();
  } catch (const std::bad_alloc&) {
    // Only the standard library's containers report a failed allocation
    // by throwing; what was made goes with `commit`.
    printError(system, describe("read", settings.inputPath, kOutOfMemory));
    return kFailed;
  }
}

}  // namespace linesort::task
