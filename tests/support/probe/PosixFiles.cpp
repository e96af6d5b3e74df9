/*
 * Opens, appends to and replaces files, describing a refusal in a short phrase that is empty when
 * there is none. Judge is the shared check of type and owner: OpenOwn applies it to an open
 * descriptor, CheckReplaceable to the path. WriteByRename never opens its target; it renames a
 * finished temporary file over it.
 */
#include "tests/support/probe/PosixFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/probe/Probe.h"

namespace probe::files {

namespace {

const char* TypeName(mode_t type)
{
    switch (type & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFLNK: return "a symbolic link";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "of an unknown type";
    }
}

std::string Judge(const struct stat& st, mode_t type)
{
    if ((st.st_mode & S_IFMT) != type)
        return std::string("it is ") + TypeName(st.st_mode) + ", not " + TypeName(type);
    if (st.st_uid != ::geteuid())
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return {};
}

} // namespace

int OpenOwn(const std::string& path, int flags, mode_t type, std::string& why)
{
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        why = errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // Asking the descriptor, not the path, judges the very file that was opened, even if the path
    // has changed since.
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    why = Judge(st, type);
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string CheckReplaceable(const std::string& path)
{
    struct stat st {};
    // lstat looks at a link itself, so Judge refuses it; a missing file is fine, as nothing gets
    // replaced.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
    return Judge(st, S_IFREG);
}

bool WriteByRename(const std::string& path, const std::string& data)
{
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file shares the target's folder because rename cannot cross file systems:
    // "/tmp/a" gives "/tmp/.a.XXXXXX".
    std::string temp = folder + "/." + base + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // The rename comes last, so an incomplete file never takes the target's place.
    const bool ok = ::close(fd) == 0 && done == data.size() && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

std::string Append(const std::string& path, const std::string& line)
{
    std::string why;
    // Without O_NONBLOCK, opening a FIFO that has no reader would hang before its type could be
    // checked.
    const int fd = OpenOwn(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, S_IFREG, why);
    if (fd < 0)
        return why;
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return {};
}

} // namespace probe::files
