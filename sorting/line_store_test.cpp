#include "sorting/line_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linesort {
namespace {

TEST(LineStoreTest, EveryEntryFindsItsBytesAcrossBlockBoundaries) {
  // 64 lines of 65,535 bytes and one of 64 fill a 4 MiB block exactly; the
  // empty line after them must still point into a real block.
  std::vector<std::string> lines(64, std::string(65535, 'x'));
  lines.push_back(std::string(64, 'y'));
  lines.push_back("");
  lines.push_back("after");
  LineStore store;
  for (const std::string& line : lines) {
    const char* copy = store.copy(line);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(store.append(copy, line.size()));
    EXPECT_EQ(store.data(store.entries().back()), copy);
  }
  ASSERT_EQ(store.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(store.bytes(store.entries()[i]), lines[i]) << "line " << i;
  }
}

TEST(LineStoreTest, PrefixOrdersLikeTheBytes) {
  EXPECT_EQ(LineStore::prefixOf("", 0), 0u);
  EXPECT_EQ(LineStore::prefixOf("\x01", 1), 0x0100000000000000u);
  EXPECT_LT(LineStore::prefixOf("a", 1), LineStore::prefixOf("b", 1));
  EXPECT_LT(LineStore::prefixOf("\x7f", 1), LineStore::prefixOf("\x80", 1));
  EXPECT_EQ(LineStore::prefixOf("abcdefgh", 8), LineStore::prefixOf("abcdefghij", 10));
}

}  // namespace
}  // namespace linesort
