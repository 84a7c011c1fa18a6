/*
 * Turns text about memory, already read by the caller, into byte counts. The field readers find a
 * line by its name and parse the number after it, memoryGroupOf() picks the control group, and
 * groupRoom() combines a group's figures. A figure that is missing or cannot be parsed becomes
 * kUnknown, which later steps must test before doing arithmetic, since it is the largest 64-bit
 * value.
 */
#include "platform/memory_figures.h"

#include <algorithm>
#include <charconv>

#include "platform/memory.h"

namespace linesort::platform {
namespace {

constexpr std::uint64_t kUnknown = MemoryFigures::kUnknown;

// The line that starts with `name` followed by `separator`, without them.
std::string_view lineAfter(std::string_view text, std::string_view name, char separator) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // The strict size comparison keeps the separator's index inside the line; the separator itself
    // stops a name from matching a longer one that begins with it.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == separator)
      return line.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

std::uint64_t leadingNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // No digits (as in "max") and a number beyond 64 bits both end here; text after the digits, such
  // as " kB", is ignored.
  if (error != std::errc() || end == text.data())
    return kUnknown;
  return value;
}

}  // namespace

std::uint64_t kilobyteField(std::string_view text, std::string_view name) {
  const std::uint64_t kilobytes = leadingNumber(lineAfter(text, name, ':'));
  // Without the division check, the multiplication below could wrap round to a small figure.
  if (kilobytes == kUnknown || kilobytes > kUnknown / 1024)
    return kUnknown;
  return kilobytes * 1024;
}

std::uint64_t plainField(std::string_view text, std::string_view name) {
  return leadingNumber(lineAfter(text, name, ' '));
}

std::uint64_t limitValue(std::string_view text) {
  const std::uint64_t value = leadingNumber(text);
  // Version 1 spells "no limit" as the largest page-aligned signed value.
  if (value >= (std::uint64_t{1} << 62))
    return kUnknown;
  return value;
}

MemoryGroup memoryGroupOf(std::string_view procSelfCgroup) {
  MemoryGroup found;
  std::size_t at = 0;
  while (at < procSelfCgroup.size()) {
    std::size_t end = procSelfCgroup.find('\n', at);
    if (end == std::string_view::npos)
      end = procSelfCgroup.size();
    // "id:controllers:path", the path possibly holding colons itself.
    const std::string_view line = procSelfCgroup.substr(at, end - at);
    // Moved on before the checks, so that `continue` on a malformed line cannot loop forever.
    at = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos)
      continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    bool memory = false;
    // Compares whole names: "cpu,memory" yields "cpu", then "memory", and `from` ends at 11, past
    // the size of 10.
    for (std::size_t from = 0; from <= controllers.size();) {
      std::size_t comma = controllers.find(',', from);
      if (comma == std::string_view::npos)
        comma = controllers.size();
      memory = memory || controllers.substr(from, comma - from) == "memory";
      from = comma + 1;
    }
    // A version 1 memory controller wins: on a machine with both, the
    // unified hierarchy has no memory controller then.
    if (memory)
      return {MemoryGroup::Version::V1, std::string(path)};
    // Only remembered, as a later line may still name the memory controller.
    if (id == "0" && controllers.empty())
      found = {MemoryGroup::Version::V2, std::string(path)};
  }
  return found;
}

std::uint64_t groupRoom(std::uint64_t limit, std::uint64_t usage, std::uint64_t reclaimable) {
  if (limit == kUnknown)
    return kUnknown;
  if (usage == kUnknown)
    return limit;
  // Clamped so that usage cannot wrap below zero. With limit 100, usage 80 and reclaimable 30,
  // usage drops to 50 and 50 is left.
  if (reclaimable != kUnknown)
    usage -= std::min(usage, reclaimable);
  return limit > usage ? limit - usage : 0;
}

}  // namespace linesort::platform
