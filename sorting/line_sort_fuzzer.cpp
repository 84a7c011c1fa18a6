// Holds the sort against a byte-order reference (std::sort of the lines as
// strings) on fuzz-chosen lines in fuzz-chosen shapes, with the fallback
// taken after a fuzz-chosen number of partition steps. Any difference
// aborts, so the fuzzer keeps the input that shows it.
//
// Input layout: one byte for the partition steps allowed per range and
// depth (254 and 255: no limit, else its value modulo 8, so the fallback
// comes at every depth) and whether a line's bytes are spread out (254, or
// bit 3 below that): of each pair, the first once and the second eight
// times, so that lines whose second bytes agree branch only every ninth
// byte; one byte for the shape; then the lines, split at LF. The shape's
// low two bits give every line a common prefix (none, 7, 8 or 300 bytes:
// around the key's word and far past it), the next two how many copies of
// each line there are (1 to 4), bit 4 reverses the input, bit 5 sorts it
// first. The top two bits make natural runs of it after that: none; runs
// of alternate direction (every other stretch of a seventh of the lines
// reversed); sorted but for every 61st line, moved to the end; or sorted
// stretches of a fifth of the lines, one after the other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/line_sort.h"
#include "sorting/line_store.h"

namespace {

using linesort::LineStore;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "line sort: %s\n", what);
    std::abort();
  }
}

std::vector<std::string> linesOf(std::string_view bytes, std::uint8_t shape, bool spread) {
  static constexpr std::size_t kPrefixes[] = {0, 7, 8, 300};
  const std::string prefix(kPrefixes[shape & 3], 'p');
  const std::size_t copies = 1 + ((shape >> 2) & 3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos)
      end = bytes.size();
    const std::string_view given = bytes.substr(start, end - start);
    std::string line = prefix;
    for (std::size_t i = 0; i < given.size(); i += spread ? 2 : 1) {
      line += given[i];
      if (spread && i + 1 < given.size())
        line += std::string(8, given[i + 1]);
    }
    line.resize(std::min(line.size(), LineStore::kMaxLineLength));
    for (std::size_t copy = 0; copy < copies; ++copy)
      lines.push_back(line);
    start = end + 1;
  }
  if ((shape & 0x20) != 0)
    std::sort(lines.begin(), lines.end());
  if ((shape & 0x10) != 0)
    std::reverse(lines.begin(), lines.end());
  const auto stretches = [&lines](std::size_t parts, auto change) {
    const std::size_t length = lines.size() / parts + 1;
    for (std::size_t start = 0, part = 0; start < lines.size(); start += length, ++part) {
      const auto end =
          lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), start + length));
      change(lines.begin() + static_cast<std::ptrdiff_t>(start), end, part);
    }
  };
  switch (shape >> 6) {
    case 1:
      stretches(7, [](auto begin, auto end, std::size_t part) {
        std::sort(begin, end);
        if (part % 2 == 1)
          std::reverse(begin, end);
      });
      break;
    case 2: {
      std::sort(lines.begin(), lines.end());
      std::vector<std::string> moved;
      std::vector<std::string> kept;
      for (std::size_t i = 0; i < lines.size(); ++i)
        (i % 61 == 60 ? moved : kept).push_back(lines[i]);
      kept.insert(kept.end(), moved.begin(), moved.end());
      lines = kept;
      break;
    }
    case 3:
      stretches(5, [](auto begin, auto end, std::size_t) { std::sort(begin, end); });
      break;
    default:
      break;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const int steps = data[0] >= 254 ? std::numeric_limits<int>::max() : data[0] % 8;
  const bool spread = data[0] == 254 || (data[0] < 254 && (data[0] & 8) != 0);
  const std::vector<std::string> input =
      linesOf({reinterpret_cast<const char*>(data) + 2, size - 2}, data[1], spread);

  linesort::platform::FakeSystem system;
  LineStore store(system);
  for (const std::string& line : input) {
    const char* copy = store.copy(line);
    check(copy != nullptr && store.append(copy, line.size()), "the store refused a line");
  }
  linesort::sortLinesWithBudget(store, steps);

  // std::string compares its characters as unsigned bytes.
  std::vector<std::string> expected = input;
  std::sort(expected.begin(), expected.end());
  check(store.size() == expected.size(), "lines lost or added");
  for (std::size_t i = 0; i < expected.size(); ++i)
    check(store.bytes(store.entries()[i]) == expected[i], "order differs from the reference");
  return 0;
}
