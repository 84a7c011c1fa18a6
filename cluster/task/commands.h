// linesort-task: the private helper that the cluster's workers and driver
// run for the steps that move the bytes of a sort, built from linesort's
// own libraries so that both programs read, write and report alike. Each
// subcommand is one entry of the table in commands.cpp and a source file
// of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace linesort::task {

// A subcommand: its name on the command line and what runs it, given the
// arguments after the name. Returns the exit status.
struct Command {
  std::string_view name;
  int (*run)(platform::System& system, std::span<const std::string> arguments);
};

// Every subcommand there is.
[[nodiscard]] std::span<const Command> commands();

// The whole program: `arguments[0]` is the program's name, `arguments[1]`
// the subcommand's.
[[nodiscard]] int taskMain(std::span<const std::string> arguments, platform::System& system);

// Exit statuses: done; failed, with a message; called wrongly.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kMisused = 2;

}  // namespace linesort::task
