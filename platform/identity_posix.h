// What a new file takes over from the one whose place it takes. POSIX only.
#pragma once

#include <sys/stat.h>

namespace linesort::platform::posix {

// Gives `copy` the owner, group, extended attributes (access control
// lists, security labels, the user's own) and permission bits of
// `original`, whose status is `status`; false where any of them cannot be
// had, so that the new file would lose something users rely on.
[[nodiscard]] bool copyIdentity(int original, const struct stat& status, int copy);

}  // namespace linesort::platform::posix
