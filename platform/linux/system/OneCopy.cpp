/*
 * Decides whether this process is the first copy in the user's display session, and if not, asks
 * the running one to bring its window forward. The constructor does it all: it checks the folder,
 * tries the lock file, and then either listens on a Unix socket or connects to the one the lock
 * holder listens on. The lock alone decides who is first; the socket only carries the request and
 * its answer. Whatever cannot be verified ends in Refuse, which warns, gives up the lock and
 * leaves the outcome Unchecked. The first copy then serves others with Accept and
 * ReadOneCopyRequest, neither of which waits.
 */
#include "platform/linux/system/OneCopy.h"
#include "platform/Warn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform::posix {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest request line taken; anything longer is not ours.
constexpr std::size_t kMaxRequest = 64;

// Letters, digits, dots and dashes; anything else of a display's name (a
// path's slashes, for one) becomes a dash.
std::string FileNamePart(const std::string& text)
{
    // The cut at 64 characters helps keep the socket's path within the short limit of a socket
    // address. A display given as /tmp/wl becomes -tmp-wl.
    std::string out;
    for (char c : text.substr(0, 64)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        out += plain ? c : '-';
    }
    return out;
}

// X11 is asked first, so a session that sets both variables is named after DISPLAY. Copies find
// each other only if they arrive at the same name.
std::string SessionName(const char* display, const char* waylandDisplay)
{
    if (display && *display) {
        // [host]:number[.screen]: the screens of one display are one
        // session, and "unix:0" is ":0".
        const std::string d = display;
        // The last colon is taken, as the host may contain colons itself. localhost:10.0 gives
        // x11-localhost-10, and unix:0.1 gives x11-0.
        const auto colon = d.rfind(':');
        std::string host = colon == std::string::npos ? std::string() : d.substr(0, colon);
        std::string number = colon == std::string::npos ? d : d.substr(colon + 1);
        number = number.substr(0, number.find('.'));
        if (host == "unix")
            host.clear();
        return "x11-" + (host.empty() ? std::string() : FileNamePart(host) + "-") + FileNamePart(number);
    }
    if (waylandDisplay && *waylandDisplay)
        return "wayland-" + FileNamePart(waylandDisplay);
    return "no-display";
}

std::string Octal(unsigned mode)
{
    // The mask leaves at most four octal digits, so eight bytes are enough: 01777 is written as
    // 1777 and 0755 as 0755.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

std::string Errno() { return std::strerror(errno); }

// Whoever may write to the folder a folder lies in may put another in its
// place: the runtime folder (or /tmp) must be safe from others too, as the
// system makes it (the user's own and private, or root's with the sticky bit).
std::string ParentRefusal(const std::string& parent, unsigned user)
{
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0)
        return "cannot look at " + parent + ": " + Errno();
    if (!S_ISDIR(info.st_mode))
        return parent + " is not a folder";
    // Checked apart from the mode, because an owner can replace entries, and change the mode,
    // whatever the bits say now.
    if (info.st_uid != user && info.st_uid != 0)
        return parent + " belongs to user " + std::to_string(info.st_uid) + ", not to you or root";
    // The sticky bit stops others from renaming or removing entries they do not own, so /tmp with
    // mode 1777 passes while 0777 is refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return "others can write to " + parent + " (mode " + Octal(info.st_mode) + ", no sticky bit)";
    return {};
}

// A socket of the user's own, or why not.
std::string SocketRefusal(const struct stat& info, unsigned user)
{
    if (!S_ISSOCK(info.st_mode))
        return "it is not a socket";
    if (info.st_uid != user)
        return "it belongs to user " + std::to_string(info.st_uid) + ", not to you";
    return {};
}

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too, hence >=: with the 108 bytes Linux gives sun_path, the
    // longest path taken has 107.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Asks the kernel who is at the other end, so the answer does not depend on what the peer sends. A
// failed query counts as another user and leaves pid untouched.
bool PeerIs(int socket, unsigned user, pid_t* pid = nullptr)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return false;
    if (pid)
        *pid = cred.pid;
    return cred.uid == user;
}

} // namespace

OneCopyPlace OneCopyPlaceFor(const char* runtimeDir, const char* display, const char* waylandDisplay, unsigned user)
{
    OneCopyPlace place;
    place.name = SessionName(display, waylandDisplay);
    // A relative path counts as none: it would mean a different folder for each working directory,
    // and copies would miss each other.
    if (runtimeDir && runtimeDir[0] == '/') {
        place.folder = std::string(runtimeDir) + "/settool";
        place.source = "XDG_RUNTIME_DIR";
    } else {
        // A session that was given no runtime folder (started by hand, or
        // by something other than a login manager): a folder in /tmp named
        // after the user's number. Anyone may make that name first in /tmp,
        // so it too must be the user's own and private, or it is not used.
        place.folder = "/tmp/settool-" + std::to_string(user);
        place.source = "no XDG_RUNTIME_DIR";
    }
    return place;
}

OneCopyPlace CurrentOneCopyPlace()
{
    return OneCopyPlaceFor(std::getenv("XDG_RUNTIME_DIR"), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                           ::geteuid());
}

std::string OneCopyFolderRefusal(const std::string& folder, unsigned user)
{
    // lstat, so that a link is seen as a link and not as the folder it points to.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return "cannot look at it: " + Errno();
    if (S_ISLNK(info.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(info.st_mode))
        return "it is not a folder";
    if (info.st_uid != user)
        return "it belongs to user " + std::to_string(info.st_uid) + ", not to you";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string((info.st_mode & S_IWOTH) ? "others" : "its group") + " can write to it (mode " +
            Octal(info.st_mode) + ")";
    return {};
}

OneCopy::OneCopy(const OneCopyPlace& place, unsigned user, std::chrono::milliseconds answerWait)
    : place_(place), user_(user)
{
    const std::string where = place_.folder + " (" + place_.source + ")";
    // /run/user/1000/settool gives /run/user/1000; a folder directly under the root leaves an
    // empty string, which stands for /. The parent is judged first, since a check of the folder
    // means little if others can swap it afterwards.
    const std::string parent = place_.folder.substr(0, place_.folder.find_last_of('/'));
    if (const std::string why = ParentRefusal(parent.empty() ? "/" : parent, user_); !why.empty()) {
        Refuse("the folder " + where + " is not used to find a running copy: " + why);
        return;
    }
    // EEXIST is no failure: whatever has the name already is judged by OneCopyFolderRefusal next.
    if (::mkdir(place_.folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Refuse("cannot make the folder " + where + " to find a running copy: " + Errno());
        return;
    }
    if (const std::string why = OneCopyFolderRefusal(place_.folder, user_); !why.empty()) {
        Refuse("the folder " + where + " is not used to find a running copy: " + why);
        return;
    }

    const std::string lockPath = place_.Lock();
    // The file is created when missing and stays behind at exit. Removing it would let one copy
    // lock the old file while another locks a new one of the same name, and both would be first.
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0) {
        Refuse("the lock file " + lockPath + " is not used: " + (errno == ELOOP ? "it is a symbolic link" : Errno()));
        return;
    }
    struct stat info {};
    if (::fstat(lock_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user_) {
        Refuse("the lock file " + lockPath + " is not used: it is not a file of your own");
        return;
    }
    // The kernel drops the lock when its last descriptor is closed, also after a crash, so a
    // leftover file does not block the next start.
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
        if (Listen())
            outcome_ = Outcome::First;
        return;
    }
    if (errno != EWOULDBLOCK) {
        Refuse("cannot lock " + lockPath + ": " + Errno());
        return;
    }
    // First means that the holder went away during the wait and this copy has the lock now, so it
    // must listen as well. For Unchecked, Refuse has already set the outcome and the reason.
    switch (AskTheRunningCopy(answerWait)) {
    case Outcome::Forwarded: outcome_ = Outcome::Forwarded; break;
    case Outcome::First:
        if (Listen())
            outcome_ = Outcome::First;
        break;
    case Outcome::Unchecked: break;
    }
}

OneCopy::~OneCopy()
{
    if (listen_ >= 0) {
        // Removed while the lock is still held: the socket is this copy's.
        ::unlink(place_.Socket().c_str());
        ::close(listen_);
    }
    if (lock_ >= 0)
        ::close(lock_);
}

void OneCopy::Refuse(const std::string& why)
{
    outcome_ = Outcome::Unchecked;
    why_ = why;
    Warn(why);
    // Giving up the lock lets a later copy become first instead of waiting for one that does not
    // listen.
    if (lock_ >= 0)
        ::close(lock_);
    lock_ = -1;
}

// Call only while holding the lock, since it removes the socket it finds. On failure it has
// already called Refuse, so the lock is gone too.
bool OneCopy::Listen()
{
    const std::string path = place_.Socket();
    sockaddr_un address{};
    if (!FillAddress(path, address)) {
        Refuse("the socket " + path + " is not used: its name is too long for a socket");
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (const std::string why = SocketRefusal(info, user_); !why.empty()) {
            Refuse("the socket " + path + " is not used: " + why);
            return false;
        }
        // Left by a copy that ended without removing it (it crashed, or was
        // killed): no copy holds the lock, so none listens there.
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mode is set before listen, so nobody can connect while the socket still has the mode the
    // umask gave it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        // Comes before the close, which could change the errno that the message reports.
        Refuse("cannot listen on " + path + ": " + Errno());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    listen_ = fd;
    return true;
}

// One deadline covers both finding the socket and getting the answer. First is returned with the
// lock held; Unchecked is returned after Refuse.
OneCopy::Outcome OneCopy::AskTheRunningCopy(std::chrono::milliseconds answerWait)
{
    const std::string path = place_.Socket();
    const auto deadline = SteadyClock::now() + answerWait;
    // Never below zero, because poll takes a negative timeout as waiting without end.
    const auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count()));
    };
    sockaddr_un address{};
    if (!FillAddress(path, address)) {
        Refuse("the socket " + path + " is not used: its name is too long for a socket");
        return Outcome::Unchecked;
    }
    // The copy that holds the lock may not be listening yet: it took the
    // lock a moment ago.
    int fd = -1;
    for (;;) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (const std::string why = SocketRefusal(info, user_); !why.empty()) {
                Refuse("the socket " + path + " is not used: " + why);
                return Outcome::Unchecked;
            }
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                break;
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        // Tried in each round, as the holder may have ended meanwhile. It comes before the
        // deadline check, so even a wait of zero gets one more try.
        if (::flock(lock_, LOCK_EX | LOCK_NB) == 0)
            return Outcome::First;
        if (left() == 0) {
            Refuse("another copy holds " + place_.Lock() + " but does not listen on " + path +
                   "; this copy runs on its own");
            return Outcome::Unchecked;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_t pid = 0;
    // Done before anything is sent: the owner of the socket file was checked by name, and this
    // checks the process really listening.
    if (!PeerIs(fd, user_, &pid)) {
        ::close(fd);
        Refuse("the socket " + path + " is not used: a process of another user listens on it");
        return Outcome::Unchecked;
    }
    const std::string request = kBringForwardRequest;
    std::string answer;
    // Without MSG_NOSIGNAL, a peer that has just closed would end this process with SIGPIPE. A
    // partial send counts as failed.
    bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    while (sent && answer.find('\n') == std::string::npos && left() > 0) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupting signal goes back to the loop condition, which looks at the
        // time left.
        if (::poll(&p, 1, left()) <= 0)
            continue;
        char buf[32];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The whole answer must match; a partial one, or one with bytes after it, does not count.
    if (answer == kBroughtForwardAnswer)
        return Outcome::Forwarded;
    Refuse("another copy (process " + std::to_string(pid) + ") did not bring its window forward within " +
           std::to_string(answerWait.count() / 1000) + " s; this copy runs on its own");
    return Outcome::Unchecked;
}

// Gives the next connection from the same user, closing those of others on the way, or -1 when
// none is waiting or accept fails. The caller owns the descriptor, which is non-blocking as
// ReadOneCopyRequest needs.
int OneCopy::Accept()
{
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return -1;
        if (PeerIs(fd, user_))
            return fd;
        ::close(fd);
    }
}

// Keep one pending string for each connection and pass it again after Incomplete, since a line may
// arrive in pieces. The connection is not closed here, whatever the result.
OneCopyRequest ReadOneCopyRequest(int connection, std::string& pending)
{
    char buf[kMaxRequest];
    for (;;) {
        const ssize_t n = ::read(connection, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return OneCopyRequest::Incomplete;
        // The peer closed before a full line came, or the read failed.
        if (n <= 0)
            return OneCopyRequest::Refused;
        pending.append(buf, static_cast<std::size_t>(n));
        // Only the first line is compared, its newline included; bytes after it are ignored.
        if (const auto nl = pending.find('\n'); nl != std::string::npos)
            return pending.substr(0, nl + 1) == kBringForwardRequest ? OneCopyRequest::BringForward
                                                                     : OneCopyRequest::Refused;
        // Without a newline, 64 bytes may still wait for more and 65 are refused, so a peer cannot
        // make pending grow without end.
        if (pending.size() > kMaxRequest)
            return OneCopyRequest::Refused;
    }
}

} // namespace platform::posix
