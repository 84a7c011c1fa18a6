// Parses arbitrary argument lists: the input bytes cut at each NUL byte,
// as a process would receive them. Whatever the arguments, parsing ends in
// exactly one of three ways: settings to run with and nothing printed; help,
// which is the usage text and status 0; or a failure, which is one of the
// four messages, then the usage text, and status 2. Anything else aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "platform/fake_system.h"

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "command line: %s\n", what);
    std::abort();
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isArgument(std::string_view text, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == text)
      return true;
  }
  return false;
}

// True when `message` is one of the four failure messages for these
// arguments.
bool isFailureMessage(std::string_view message, const std::vector<std::string>& arguments) {
  constexpr std::string_view kBadSyntax = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kBadSwitch = "invalid boolean value \"";
  constexpr std::string_view kBadSwitchEnd = "\" for -t: parse error";
  constexpr std::string_view kNeedsValue = "flag needs an argument: -";
  if (startsWith(message, kBadSyntax))
    return isArgument(message.substr(kBadSyntax.size()), arguments);
  if (startsWith(message, kUndefined))
    return message.size() > kUndefined.size();
  if (startsWith(message, kBadSwitch)) {
    return message.size() >= kBadSwitch.size() + kBadSwitchEnd.size() &&
           message.substr(message.size() - kBadSwitchEnd.size()) == kBadSwitchEnd;
  }
  if (startsWith(message, kNeedsValue)) {
    // Only the last argument can lack its value.
    const std::string_view name = message.substr(kNeedsValue.size());
    return (name == "i" || name == "o") && !arguments.empty() &&
           (arguments.back() == "-" + std::string(name) ||
            arguments.back() == "--" + std::string(name));
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    arguments.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  linesort::platform::FakeSystem usageOnly;
  linesort::cli::printUsage("linesort", usageOnly);
  const std::string& usage = usageOnly.standardError();

  linesort::platform::FakeSystem fake;
  const linesort::cli::ParseOutcome outcome =
      linesort::cli::parseCommandLine("linesort", arguments, fake);
  const std::string& printed = fake.standardError();
  check(fake.standardOutput().empty(), "printed on standard output");

  if (outcome.run) {
    check(printed.empty(), "printed something, yet the run goes on");
  } else if (outcome.exitStatus == 0) {
    check(printed == usage, "help printed something other than the usage text");
  } else {
    check(outcome.exitStatus == 2, "stopped with a status other than 0 or 2");
    check(
        printed.size() > usage.size() + 1 && printed.substr(printed.size() - usage.size()) == usage,
        "a failure without the usage text after it");
    const std::string_view message(printed.data(), printed.size() - usage.size());
    check(message.back() == '\n', "a failure message without its line feed");
    check(isFailureMessage(message.substr(0, message.size() - 1), arguments),
          "a failure message of none of the four forms");
  }
  return 0;
}
