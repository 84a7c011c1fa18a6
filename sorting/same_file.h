// What a run decides about its output before it reads a line: whether the
// output is the input itself, by handle rather than by name, whether that
// file can be sorted into itself, and the lock that lets runs on one file
// see each other. Shared by linesort and by the cluster's commit, so that
// both decide and report alike.
#pragma once

#include <memory>
#include <string_view>

#include "platform/console.h"
#include "platform/files.h"
#include "sorting/progress.h"
#include "sorting/settings.h"

namespace linesort {

class SameFile {
 public:
  // Reports on `console`, erasing `progress`'s line first.
  SameFile(platform::Files& files, platform::Console& console, const Settings& settings,
           Progress& progress)
      : files_(files), console_(console), settings_(settings), progress_(progress) {}

  // Resolves both paths once; nothing later looks either up again. True
  // when the output leads to the input's own name, or to the file that was
  // opened by another name, and that file is not a device: a device read
  // to its end and then written (/dev/null) is an output like any other.
  [[nodiscard]] bool inPlace(platform::FileHandle input);

  // The same file as input and output must be a regular one, whose state
  // at the open is kept, and whose name must lead to it. False once it
  // said why not.
  [[nodiscard]] bool canBeRewritten(platform::FileHandle input);

  // Runs on one regular file see each other: many may read it, one that
  // replaces or rewrites it holds it alone, and none waits. False once it
  // said that another run holds it.
  [[nodiscard]] bool lock(platform::FileHandle input, bool exclusive);

  // After the read: nobody wrote into the file meanwhile, nor put another
  // under its name. False once it said so.
  [[nodiscard]] bool unchangedSinceOpen(platform::FileHandle input);

  // The input as the outputs that take its place see it, once
  // canBeRewritten() said yes.
  [[nodiscard]] platform::Original original(platform::FileHandle input) const {
    return {input, opened_, outputPlace_.get()};
  }

 private:
  bool resolvesToInput(platform::FileHandle input);
  bool isDevice(platform::FileHandle input);
  bool nameHoldsInput();
  void fail(std::string_view operation, std::string_view path, std::string_view reason);

  platform::Files& files_;
  platform::Console& console_;
  const Settings& settings_;
  Progress& progress_;
  std::unique_ptr<platform::Place> inputPlace_;
  std::unique_ptr<platform::Place> outputPlace_;
  platform::FileState opened_;
};

}  // namespace linesort
