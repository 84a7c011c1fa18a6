#include "platform/long_path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/wide_text.h"

namespace linesort::platform {
namespace {

// A name of `length` units, so that cases can sit on either side of the
// limit exactly.
std::u16string name(std::size_t length) {
  return std::u16string(length, u'n');
}

// `full` padded with a last component to exactly `length` units.
std::u16string fullOf(std::u16string_view head, std::size_t length) {
  return std::u16string(head) + name(length - head.size());
}

TEST(LongPathTest, LongPathsTakeTheExtendedFormOfTheirFullPath) {
  const std::u16string atLimit = fullOf(u"C:\\work\\", kClassicPathLimit);
  const std::u16string belowLimit = fullOf(u"C:\\work\\", kClassicPathLimit - 1);
  const std::u16string onShare = fullOf(u"\\\\server\\share\\", 300);
  const std::u16string longGiven = u"a/./b/../" + name(300);
  const std::u16string longFull = fullOf(u"C:\\work\\a\\", 400);
  const struct {
    std::u16string given;
    std::u16string full;
    std::u16string expected;
  } cases[] = {
      // Short: as typed, relative or not, whatever the system would make of it.
      {u"in.txt", u"C:\\work\\in.txt", u"in.txt"},
      {u"a/./b/../in.txt", u"C:\\work\\a\\in.txt", u"a/./b/../in.txt"},
      {u"NUL", u"\\\\.\\NUL", u"NUL"},
      {u"in.txt", belowLimit, u"in.txt"},
      // The full form decides, as it does for the system: a short relative
      // path in a deep directory is long.
      {u"in.txt", atLimit, u"\\\\?\\" + atLimit},
      {longGiven, longFull, u"\\\\?\\" + longFull},
      // A long spelling of a short full path goes in its full form too.
      {longGiven, u"C:\\work\\in.txt", u"\\\\?\\C:\\work\\in.txt"},
      {u"\\\\server\\share\\x", onShare, u"\\\\?\\UNC\\" + onShare.substr(2)},
      // Device paths are the user's business: no second prefix, no change.
      {u"\\\\?\\" + longFull, longFull, u"\\\\?\\" + longFull},
      {u"\\\\?\\UNC\\server\\share\\" + name(300), onShare,
       u"\\\\?\\UNC\\server\\share\\" + name(300)},
      {u"\\\\.\\pipe\\" + name(300), u"\\\\.\\pipe\\" + name(300), u"\\\\.\\pipe\\" + name(300)},
      {u"//./pipe/" + name(300), u"\\\\.\\pipe\\" + name(300), u"//./pipe/" + name(300)},
      {u"\\??\\" + longFull, longFull, u"\\??\\" + longFull},
      // No full path known (the system could not make one): as typed, and
      // the system reports what is wrong with it.
      {longGiven, u"", longGiven},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wtf8FromUtf16(longPathForm(c.given, c.full)), wtf8FromUtf16(c.expected))
        << "given " << wtf8FromUtf16(c.given) << ", full " << wtf8FromUtf16(c.full);
  }
}

}  // namespace
}  // namespace linesort::platform
