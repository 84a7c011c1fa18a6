#include "platform/long_path.h"

namespace linesort::platform {
namespace {

bool isSeparator(char16_t unit) {
  return unit == u'\\' || unit == u'/';
}

bool isLetter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

// "\\?\", "\\.\" (either slash) and the object manager's "\??\": the system
// takes these as they are, and so do we.
bool isDevicePath(std::u16string_view path) {
  if (path.size() < 4 || !isSeparator(path[3]))
    return false;
  if (path.substr(0, 4) == u"\\??\\")
    return true;
  return isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.');
}

// "C:\..."
bool isOnDrive(std::u16string_view full) {
  return full.size() >= 3 && isLetter(full[0]) && full[1] == u':' && full[2] == u'\\';
}

// "\\server\share\...", which GetFullPathNameW spells with backslashes.
bool isOnShare(std::u16string_view full) {
  return full.size() > 2 && full[0] == u'\\' && full[1] == u'\\' && !isSeparator(full[2]) &&
         !isDevicePath(full);
}

}  // namespace

std::u16string longPathForm(std::u16string_view given, std::u16string_view full) {
  const bool fits = given.size() < kClassicPathLimit && full.size() < kClassicPathLimit;
  if (fits || isDevicePath(given))
    return std::u16string(given);
  if (isOnDrive(full))
    return u"\\\\?\\" + std::u16string(full);
  if (isOnShare(full))
    return u"\\\\?\\UNC\\" + std::u16string(full.substr(2));
  return std::u16string(given);
}

}  // namespace linesort::platform
