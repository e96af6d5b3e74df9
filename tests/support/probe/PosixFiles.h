#pragma once
// How the probe opens the files a test names on a POSIX system. The names
// come from the environment, so another local user may have planted what
// they point at: a symbolic link is never followed, and only a file of the
// expected type owned by the user running the program is accepted.
#include <sys/types.h>

#include <string>

namespace probe::files {

// Opens `path` with `flags` (O_NOFOLLOW, O_CLOEXEC and O_NOCTTY added; mode
// 0600 when O_CREAT creates it) and checks that it is of `type` (S_IFIFO,
// S_IFREG) and owned by the effective user. On refusal: -1, and `why` says
// why in a few words.
int OpenOwn(const std::string& path, int flags, mode_t type, std::string& why);

} // namespace probe::files
