#pragma once
// How the test hooks of the Linux program open the files a test names. The
// names come from the environment, so another local user may have planted
// what they point at: a symbolic link is never followed, and only a file of
// the expected type owned by the user running the program is accepted.
#include <sys/types.h>

#include <string>

namespace platform::hooks {

// Opens `path` with `flags` (O_NOFOLLOW, O_CLOEXEC and O_NOCTTY added; mode
// 0600 when O_CREAT creates it) and checks that it is of `type` (S_IFIFO,
// S_IFREG) and owned by the effective user. On refusal: -1, and `why` says
// why in a few words.
int OpenOwn(const std::string& path, int flags, mode_t type, std::string& why);

// Empty when `path` is absent, or a regular file of the effective user;
// otherwise why it may not be replaced.
std::string CheckReplaceable(const std::string& path);

// Writes `data` to a private temporary file (mode 0600) in the folder of
// `path`, then renames it over `path`: a reader sees the old text or the new,
// and a symbolic link planted at `path` is replaced, never followed.
bool WriteByRename(const std::string& path, const std::string& data);

} // namespace platform::hooks
