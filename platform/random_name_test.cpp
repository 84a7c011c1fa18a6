#include "platform/random_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace linesort::platform {
namespace {

// A name that clashes is tried again with the next suffix, so successive
// suffixes must differ; and they keep their width, leading zeros included,
// as the names around them are cut to fit.
TEST(RandomNameTest, SuccessiveSuffixesDifferAndKeepTheirWidth) {
  for (const std::uint64_t seed : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{12345}}) {
    std::uint64_t state = seed;
    std::set<std::string> seen;
    for (int draw = 0; draw < 4096; ++draw) {
      const std::string suffix = randomNameSuffix(state);
      ASSERT_EQ(suffix.size(), 8u) << suffix;
      ASSERT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
      ASSERT_TRUE(seen.insert(suffix).second) << suffix << " again after " << draw;
    }
  }
}

}  // namespace
}  // namespace linesort::platform
