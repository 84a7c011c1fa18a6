// The merge step: the sorted pieces of one part of the output, each a byte
// range of a sorted run, merged line by line into the output where the
// part begins. The pieces hold lines that end in CR LF, as linesort writes
// them, and so does the part.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace linesort::task {

// One sorted piece: the bytes of `file` from `start` up to `end`, which
// begin and end on a line's boundary.
struct Piece {
  platform::FileHandle file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// How messages name the files: the pieces' files and the output, as the
// user knows them.
struct MergeNames {
  std::string_view pieces;
  std::string_view output;
};

// Merges `pieces` into `output` from its current position on and flushes
// it to the device. False, with the failure printed as "[ERR] ..." on
// standard output, when a piece cannot be read or is not made of whole
// lines, or when the output cannot be written or flushed.
[[nodiscard]] bool mergePieces(platform::Files& files, platform::Console& console,
                               std::span<const Piece> pieces, platform::FileHandle output,
                               const MergeNames& names);

// `merge --output HANDLE --output-name NAME --pieces-name NAME
// HANDLE:START:END...`: the handles are open files that the caller hands
// down by their numbers (descriptors on POSIX), the output's positioned
// where the part begins.
int mergeCommand(platform::System& system, std::span<const std::string> arguments);

}  // namespace linesort::task
