// Reading the memory figures out of the texts that Linux publishes in
// /proc and in its control groups. Portable, so that its tests run
// everywhere; file_posix.cpp reads the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace linesort::platform {

// The value of a "Name:   123 kB" line (as in /proc/meminfo and
// /proc/self/status) in bytes, or MemoryFigures::kUnknown.
[[nodiscard]] std::uint64_t kilobyteField(std::string_view text, std::string_view name);

// The value of a "name 123" line (as in memory.stat), or kUnknown.
[[nodiscard]] std::uint64_t plainField(std::string_view text, std::string_view name);

// A limit file's value: a number, or "max" and numbers too large to be a
// real limit (kUnknown: no limit).
[[nodiscard]] std::uint64_t limitValue(std::string_view text);

// Where /proc/self/cgroup says the process's memory group is.
struct MemoryGroup {
  enum class Version { None, V1, V2 };
  Version version = Version::None;
  std::string path;  // below the hierarchy's root, starting with "/"
};
[[nodiscard]] MemoryGroup memoryGroupOf(std::string_view procSelfCgroup);

// What a group with `limit` still grants when it uses `usage`, of which
// `reclaimable` (page cache it can drop) is not really taken. kUnknown
// without a limit.
[[nodiscard]] std::uint64_t groupRoom(std::uint64_t limit, std::uint64_t usage,
                                      std::uint64_t reclaimable);

}  // namespace linesort::platform
