// Holds a whole run through the fake system, with a fuzz-chosen plan small
// enough that the lines go to scratch files in many runs and are merged in
// several passes, against a plain reference: the input split into lines,
// trimmed on request, sorted as byte strings, each ended with CR LF. Any
// difference aborts, so the fuzzer keeps the input that shows it.
//
// Input layout: one byte for the lines' share (256 bytes and 32 more for
// each unit), one byte whose low two bits give the fan-in (2 to 5), bit 2
// asks for trimming, bit 3 sorts the file into itself, the high four bits
// cut every read to that many times 61 bytes (0: no cut); then the file's
// contents.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/memory_plan.h"
#include "sorting/sort_run.h"
#include "sorting/trim.h"

namespace {

using linesort::platform::FakeSystem;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "sort run: %s\n", what);
    std::abort();
  }
}

std::string sortedOutput(std::string_view contents, bool trim) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos)
      end = contents.size();
    std::string_view line = contents.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.emplace_back(trim ? linesort::trimWhiteSpace(line) : line);
    start = end + 1;
  }
  // std::string compares its characters as unsigned bytes.
  std::sort(lines.begin(), lines.end());
  std::string output;
  for (const std::string& line : lines)
    output += line + "\r\n";
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::uint64_t lines = 256 + std::uint64_t{data[0]} * 32;
  const std::size_t fanIn = 2 + (data[1] & 3);
  const bool trim = (data[1] & 4) != 0;
  const bool inPlace = (data[1] & 8) != 0;
  const std::size_t readChunk = std::size_t{61} * (data[1] >> 4);
  const std::string contents(reinterpret_cast<const char*>(data) + 2, size - 2);

  FakeSystem fake;
  fake.addFile("in", contents);
  fake.setReadChunk(readChunk);
  const linesort::MemoryPlan plan{lines, lines * 3 / 4, lines / 4, fanIn,
                                  linesort::kLeastWriteBuffer};
  const linesort::Settings settings{"in", inPlace ? "in" : "out", trim};
  check(linesort::runSortWithPlan(settings, fake, plan) == 0, "the run failed");
  check(fake.contents(settings.outputPath) == sortedOutput(contents, trim),
        "output differs from the reference");
  check(fake.standardOutput().empty() && fake.standardError().empty(), "the run printed");
  check(fake.openFiles() == 0 && fake.openTemporaries() == 0, "files left open");
  const std::vector<std::string> paths =
      inPlace ? std::vector<std::string>{"in"} : std::vector<std::string>{"in", "out"};
  check(fake.paths() == paths, "files left behind");
  return 0;
}
