// Holds trimming against the plain unit-by-unit reference on arbitrary
// bytes; any difference aborts, so the fuzzer keeps the input that shows it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sorting/trim.h"
#include "sorting/trim_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string_view result = linesort::trimWhiteSpace(line);
  const linesort::reference::Range expected = linesort::reference::trim(line);
  const bool inside =
      result.data() >= line.data() && result.data() + result.size() <= line.data() + line.size();
  if (!inside || linesort::reference::Range{static_cast<std::size_t>(result.data() - line.data()),
                                            result.size()} != expected) {
    std::fprintf(stderr, "trimmed range differs from the reference\n");
    std::abort();
  }
  return 0;
}
