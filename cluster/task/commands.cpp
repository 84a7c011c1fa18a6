/*
 * Hands the arguments after the subcommand's name to the matching table entry and returns its
 * status. One table drives both the lookup and the list of names in the error message, so a new
 * entry reaches both.
 */
#include "cluster/task/commands.h"

#include <string>

#include "cluster/task/commit.h"
#include "cluster/task/merge.h"
#include "sorting/messages.h"

namespace linesort::task {
namespace {

constexpr Command kCommands[] = {
    {"commit", commitCommand},
    {"merge", mergeCommand},
};

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

int taskMain(std::span<const std::string> arguments, platform::System& system) {
  if (arguments.size() >= 2) {
    for (const Command& command : commands()) {
      if (arguments[1] == command.name)
        return command.run(system, arguments.subspan(2));
    }
  }
  // Reached with no subcommand or an unknown one; the list reads "commit, merge".
  std::string known;
  for (const Command& command : commands()) {
    known += known.empty() ? "" : ", ";
    known += command.name;
  }
  printError(system, "linesort-task: the first argument names the step: " + known);
  return kMisused;
}

}  // namespace linesort::task
