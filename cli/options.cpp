#include "cli/options.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "cli/quote.h"

namespace linesort::cli {
namespace {

struct Option {
  std::string_view name;
  std::string_view usage;
  // Exactly one of the two is set: a text option or a switch.
  std::string Settings::*text = nullptr;
  bool Settings::*flag = nullptr;
};

// The usage text lists the options in this order, so keep it sorted by name.
constexpr Option kOptions[] = {
    {"i", "Input File", &Settings::inputPath, nullptr},
    {"o", "Output File", &Settings::outputPath, nullptr},
    {"t", "Trim all leading and trailing spaces", nullptr, &Settings::trimSpaces},
};
static_assert(std::is_sorted(std::begin(kOptions), std::end(kOptions),
                             [](const Option& a, const Option& b) { return a.name < b.name; }));

const Option* findOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name)
      return &option;
  }
  return nullptr;
}

std::optional<bool> parseSwitchValue(std::string_view value) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == on)
      return true;
  }
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == off)
      return false;
  }
  return std::nullopt;
}

ParseOutcome stop(int exitStatus) {
  ParseOutcome outcome;
  outcome.run = false;
  outcome.exitStatus = exitStatus;
  return outcome;
}

ParseOutcome fail(std::string message, std::string_view programName, platform::Console& console) {
  message += '\n';
  console.writeStandardError(message);
  printUsage(programName, console);
  return stop(2);
}

}  // namespace

ParseOutcome parseCommandLine(std::string_view programName, std::span<const std::string> arguments,
                              platform::Console& console) {
  Settings settings;
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-')
      break;
    std::string_view name = std::string_view(argument).substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) {
        ++next;
        break;
      }
      name.remove_prefix(1);
    }
    if (name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + argument, programName, console);
    ++next;

    std::optional<std::string_view> attached;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      attached = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const Option* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        printUsage(programName, console);
        return stop(0);
      }
      return fail("flag provided but not defined: -" + std::string(name), programName, console);
    }

    if (option->flag != nullptr) {
      // A switch never takes the next argument: "-t false" leaves "false"
      // as the end of the options.
      bool on = true;
      if (attached) {
        const std::optional<bool> parsed = parseSwitchValue(*attached);
        if (!parsed) {
          return fail("invalid boolean value " + quoteValue(*attached) + " for -" +
                          std::string(name) + ": parse error",
                      programName, console);
        }
        on = *parsed;
      }
      settings.*(option->flag) = on;
      continue;
    }

    if (attached) {
      settings.*(option->text) = std::string(*attached);
    } else if (next < arguments.size()) {
      // Whatever follows is the value, even "--" or something that looks
      // like an option.
      settings.*(option->text) = arguments[next++];
    } else {
      return fail("flag needs an argument: -" + std::string(name), programName, console);
    }
  }

  ParseOutcome outcome;
  outcome.settings = std::move(settings);
  return outcome;
}

void printUsage(std::string_view programName, platform::Console& console) {
  std::string text = "Usage of ";
  text += programName;
  text += ":\n";
  for (const Option& option : kOptions) {
    std::string entry = "  -";
    entry += option.name;
    if (option.text != nullptr)
      entry += " string";
    // A short entry keeps its text on the same line; a longer one moves it
    // to an indented line of its own.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += option.usage;
    entry += '\n';
    text += entry;
  }
  console.writeStandardError(text);
}

}  // namespace linesort::cli
