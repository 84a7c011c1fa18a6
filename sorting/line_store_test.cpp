#include "sorting/line_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_system.h"

namespace linesort {
namespace {

using namespace std::string_literals;

TEST(LineStoreTest, EveryEntryFindsItsBytesAcrossBlockBoundaries) {
  // 64 lines of 65,535 bytes and one of 64 fill a 4 MiB block exactly; the
  // empty line after them must still point into a real block.
  std::vector<std::string> lines(64, std::string(65535, 'x'));
  lines.push_back(std::string(64, 'y'));
  lines.push_back("");
  lines.push_back("after");
  platform::FakeSystem system;
  LineStore store(system);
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

TEST(LineStoreTest, KeysOrderLikeTheirBytes) {
  const std::string samples[] = {"",
                                 "\0"s,
                                 "\0\0"s,
                                 "a",
                                 "a\0"s,
                                 "a\0\0\0\0\0\0"s,
                                 "a\0\0\0\0\0\0\0"s,
                                 "abcdefg",
                                 "abcdefgh",
                                 "abcdefg\xFF",
                                 "\x80",
                                 "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"};
  for (const std::string& a : samples) {
    for (const std::string& b : samples) {
      const std::uint64_t keyA = LineStore::keyOf(a.data(), a.size());
      const std::uint64_t keyB = LineStore::keyOf(b.data(), b.size());
      // Equal words of lines that go on say nothing about the order.
      if (keyA == keyB && a.size() > LineStore::kKeyBytes && b.size() > LineStore::kKeyBytes)
        continue;
      EXPECT_EQ(keyA < keyB, a < b)
          << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
    }
  }
}

TEST(LineStoreTest, EqualKeysMeanEqualLinesUnlessBothGoOnPastTheWord) {
  // A key covers seven bytes and whether its line ends there: equal keys
  // of lines that go on send the sort to their later bytes, and equal keys
  // of lines that end are the lines' last word.
  const struct {
    std::string a;
    std::string b;
    bool equalKeys;
  } cases[] = {
      {"abcdefgh", "abcdefgxyz", true},
      {"abcdefg\0"s, "abcdefg\xFF", true},
      {"abcdefg", "abcdefgh", false},
      {"abcdefg", "abcdefg\0"s, false},
      {"a", "a\0"s, false},
      {"", "\0"s, false},
      {"abc", "abc", true},
      {"abcdefh", "abcdefg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineStore::keyOf(c.a.data(), c.a.size()) == LineStore::keyOf(c.b.data(), c.b.size()),
              c.equalKeys)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
  }
  // Which of the two a key says by its low byte.
  const std::string line = "abcdefghij";
  for (std::size_t length = 0; length <= line.size(); ++length) {
    EXPECT_EQ((LineStore::keyOf(line.data(), length) & 0xFF) == LineStore::kKeyContinues,
              length > LineStore::kKeyBytes)
        << length;
  }
}

}  // namespace
}  // namespace linesort
