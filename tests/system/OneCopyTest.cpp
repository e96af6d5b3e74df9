// One copy per desktop session on Linux: the name a session's copy holds,
// what is refused as not the user's own, and a second claim's request.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/system/OneCopy.h"
#include "tests/system/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::OneCopy;
using platform::posix::OneCopyPlace;
using platform::posix::OneCopyRequest;
using namespace std::chrono_literals;

// Owner and group id for files that must count as someone else's. Giving a file to it needs root,
// so the cases that use it are marked needsRoot.
constexpr unsigned kOther = 4343;

// Names a folder below `base` without creating it, so each test decides what stands there before
// OneCopy looks.
OneCopyPlace PlaceIn(const fs::path& base) { return {(base / "settool").string(), "x11-0", "test"}; }

// A socket at `path` that nobody listens on, as a copy that crashed leaves it.
void StaleSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path always ends in
    // a zero byte. A longer path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind() creates the socket file, and closing the descriptor does not remove it. Without
    // listen() a later connect() is refused, which is how a test tells this socket from a live
    // one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

// Asks by connecting: the kernel completes the connection for a listening socket even before
// anyone accepts it. The listener is left with a connection that closes without a request.
bool Listening(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST(OneCopyPlace, ScreensOfOneDisplayAreOneSessionAndTheFolderIsTheUsersOwn)
{
    // Only the name is compared here, with the runtime folder and user id held fixed, so a
    // difference can come only from the two display arguments.
    const auto name = [](const char* display, const char* wayland = nullptr) {
        return platform::posix::OneCopyPlaceFor("/run/user/1000", display, wayland, 1000).name;
    };
    // The part after the dot is the X screen. Both screens belong to display 0, so ":0.1" and ":0"
    // must give the same name.
    EXPECT_EQ(name(":0.1"), name(":0"));
    EXPECT_EQ(name("unix:0"), name(":0"));
    EXPECT_NE(name(":1"), name(":0"));
    EXPECT_NE(name("otherhost:0"), name(":0"));
    // With no X display the Wayland one must tell sessions apart.
    EXPECT_NE(name(nullptr, "wayland-0"), name(nullptr, "wayland-1"));
    // Every name stays inside the folder.
    for (const char* odd : {"../../x:0", "a/b:3"})
        EXPECT_EQ(name(odd).find('/'), std::string::npos) << odd;
    // A Wayland display may be given as a whole path, whose slashes must not reach the name
    // either.
    EXPECT_EQ(name(nullptr, "/run/user/1000/wayland-0").find('/'), std::string::npos);

    EXPECT_EQ(platform::posix::OneCopyPlaceFor("/run/user/1000", ":0", nullptr, 1000).folder, "/run/user/1000/settool");
    // No runtime folder, or one that is not a path: the user's own in /tmp.
    for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative"})
        EXPECT_EQ(platform::posix::OneCopyPlaceFor(runtime, ":0", nullptr, 1000).folder, "/tmp/settool-1000");
}

// Whoever can put a file where the name is kept could take the name, or
// pose as the running copy: only what is the user's own is used.
TEST(OneCopy, WhatIsNotTheUsersOwnIsRefusedWithOneLine)
{
    const unsigned me = ::geteuid();
    // `make` prepares the base folder before OneCopy is built. `used` says whether that start must
    // become First or must give up the check and report Unchecked.
    struct Case {
        const char* what;
        bool needsRoot; // to give a file to another user
        std::function<void(const fs::path& base, const OneCopyPlace& place)> make;
        bool used;
    };
    const auto folder = [](mode_t mode) {
        return [mode](const fs::path&, const OneCopyPlace& p) {
            ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
            // mkdir() takes the umask off its mode: with umask 022, 0777 would become 0755 and the
            // case would test another folder. chmod() sets the bits exactly.
            ASSERT_EQ(::chmod(p.folder.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"no folder yet", false, [](const fs::path&, const OneCopyPlace&) {}, true},
        {"a private folder", false, folder(0700), true},
        {"a folder others may read", false, folder(0755), true},
        {"a folder its group may write to", false, folder(0770), false},
        {"a folder all may write to", false, folder(0777), false},
        {"a folder all may write to, sticky", false, folder(01777), false},
        {"another user's folder", true,
         [](const fs::path&, const OneCopyPlace& p) {
             ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
             ASSERT_EQ(::chown(p.folder.c_str(), kOther, kOther), 0);
         },
         false},
        {"a link to a folder of the user's", false,
         [](const fs::path& base, const OneCopyPlace& p) {
             // The link's target is a folder of the user's own, so a check that followed the link
             // would find nothing to refuse. The link itself has to be the reason.
             fs::create_directory(base / "elsewhere");
             fs::create_directory_symlink(base / "elsewhere", p.folder);
         },
         false},
        {"a file in the folder's place", false,
         [](const fs::path&, const OneCopyPlace& p) { WriteFile(p.folder, "x"); }, false},
        {"a base others may write to, not sticky", false,
         [](const fs::path& base, const OneCopyPlace&) { ASSERT_EQ(::chmod(base.c_str(), 0777), 0); }, false},
        {"the lock file a link", false,
         [](const fs::path& base, const OneCopyPlace& p) {
             ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
             // The target exists and is the user's own, so opening the lock through the link would
             // succeed if links were followed.
             WriteFile(base / "target", "");
             fs::create_symlink(base / "target", p.Lock());
         },
         false},
        {"another user's lock file", true,
         [](const fs::path&, const OneCopyPlace& p) {
             ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
             WriteFile(p.Lock(), "");
             ASSERT_EQ(::chown(p.Lock().c_str(), kOther, kOther), 0);
         },
         false},
        {"another user's socket", true,
         [](const fs::path&, const OneCopyPlace& p) {
             ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
             StaleSocket(p.Socket());
             ASSERT_EQ(::lchown(p.Socket().c_str(), kOther, kOther), 0);
         },
         false},
        {"a file where the socket goes", false,
         [](const fs::path&, const OneCopyPlace& p) {
             ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
             WriteFile(p.Socket(), "");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root may give a file away. Run as another user, the loop passes over these cases
        // and still checks the rest.
        if (c.needsRoot && me != 0)
            continue;
        TempDir dir;
        const OneCopyPlace place = PlaceIn(dir.Folder());
        c.make(dir.Folder(), place);
        struct stat before {};
        // lstat() looks at whatever stands at the socket's path without following it. The result
        // is kept to compare with what is there after a refusal.
        const bool socketBefore = ::lstat(place.Socket().c_str(), &before) == 0;

        testing::internal::CaptureStderr();
        std::string said;
        {
            // The constructor does all the work: it checks the place, takes the name and says why
            // when it can't. The capture of standard error therefore has to start before this
            // line.
            OneCopy copy(place, me, 200ms);
            said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(copy.Result(), c.used ? OneCopy::Outcome::First : OneCopy::Outcome::Unchecked) << said;
            // A descriptor to listen on exists exactly when the name was taken; an unchecked copy
            // has none.
            EXPECT_EQ(copy.ListenFd() >= 0, c.used);
            if (c.used) {
                // Tested inside this block because the copy takes its socket away when it is
                // destroyed.
                EXPECT_TRUE(Listening(place.Socket()));
            }
        }
        if (c.used) {
            EXPECT_EQ(said, "");
            struct stat made {};
            ASSERT_EQ(::lstat(place.folder.c_str(), &made), 0);
            // Reading by others is allowed, writing is not: 0755 has neither write bit and passes.
            // For the case with no folder this checks the mode OneCopy gave the one it made.
            EXPECT_EQ(made.st_mode & (S_IWGRP | S_IWOTH), 0u);
        } else {
            // Exactly one newline, so a refusal can't go unmentioned or be reported twice.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_EQ(said.rfind("settool: ", 0), 0u) << said;
            // What was refused is left as it was.
            struct stat after {};
            // A refused start must neither create a socket nor remove the one it found.
            EXPECT_EQ(::lstat(place.Socket().c_str(), &after) == 0, socketBefore);
            if (socketBefore) {
                // The inode number tells the socket found from a new one bound at the same path.
                EXPECT_EQ(after.st_ino, before.st_ino);
            }
        }
    }
}

// The first copy's side, as the program runs it: every request is read
// and answered.
void Answer(OneCopy& first, int requests, int& broughtForward)
{
    // A connection counts as done once it is closed, whatever came of it. Five seconds without a
    // connection end the loop, so the test's join() can't hang when a request never comes.
    for (int done = 0; done < requests;) {
        pollfd p{first.ListenFd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return;
        const int c = first.Accept();
        if (c < 0)
            continue;
        // Keeps what has arrived of the line from one read to the next, since a request may come
        // in pieces.
        std::string pending;
        OneCopyRequest request = OneCopyRequest::Incomplete;
        while (request == OneCopyRequest::Incomplete) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0)
                break;
            request = platform::posix::ReadOneCopyRequest(c, pending);
        }
        if (request == OneCopyRequest::BringForward) {
            ++broughtForward;
            const std::string answer = platform::posix::kBroughtForwardAnswer;
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(c);
        // Also reached after a refused or unfinished request, so broughtForward can end up lower
        // than the number of connections.
        ++done;
    }
}

TEST(OneCopy, SocketLeftByACrashedCopyIsReplacedAndASecondStartAsksTheFirst)
{
    TempDir dir;
    const OneCopyPlace place = PlaceIn(dir.Folder());
    ASSERT_EQ(::mkdir(place.folder.c_str(), 0700), 0);
    // The lock file is present but nobody holds a lock on it. Its existence alone must not be
    // taken for a running copy.
    WriteFile(place.Lock(), "");
    StaleSocket(place.Socket());
    ASSERT_FALSE(Listening(place.Socket()));
    const unsigned me = ::geteuid();

    // Held by pointer so that the test can end this copy at a chosen point and then look at what
    // is left.
    auto first = std::make_unique<OneCopy>(place, me, 1s);
    ASSERT_EQ(first->Result(), OneCopy::Outcome::First) << first->Why();
    int broughtForward = 0;
    // Must be running before the loop below: each second start waits inside its constructor for
    // the answer this thread sends.
    std::thread running([&] { Answer(*first, 2, broughtForward); });
    for (int i = 0; i < 2; ++i) {
        OneCopy second(place, me, 5s);
        EXPECT_EQ(second.Result(), OneCopy::Outcome::Forwarded) << second.Why();
        EXPECT_EQ(second.ListenFd(), -1);
    }
    // The join makes the thread's count readable here and ends its use of `first`, which is
    // destroyed next.
    running.join();
    EXPECT_EQ(broughtForward, 2);

    // Gone with its copy; the next start is the first again.
    first.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(place.Socket())));
    OneCopy next(place, me, 1s);
    EXPECT_EQ(next.Result(), OneCopy::Outcome::First) << next.Why();
}

// A copy that quits removes its socket, then lets the lock go: a start in
// between finds the lock held and no one to ask, and must take the lock once
// it is free instead of running unchecked beside the next start.
TEST(OneCopy, StartWhileTheRunningCopyQuitsBecomesTheFirst)
{
    TempDir dir;
    const OneCopyPlace place = PlaceIn(dir.Folder());
    ASSERT_EQ(::mkdir(place.folder.c_str(), 0700), 0);
    WriteFile(place.Lock(), "");
    // The test plays the quitting copy itself. flock() locks belong to the open file, so this one
    // also keeps out a OneCopy in the same process that opens the file anew.
    const int quitting = ::open(place.Lock().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(quitting, 0);
    ASSERT_EQ(::flock(quitting, LOCK_EX | LOCK_NB), 0);

    std::unique_ptr<OneCopy> start;
    // The long limit keeps a slow machine from running out of time; the start should return soon
    // after the lock is let go.
    std::thread starting([&] { start = std::make_unique<OneCopy>(place, ::geteuid(), 60s); });
    std::this_thread::sleep_for(100ms); // the start is waiting, or about to
    ::close(quitting);
    starting.join();
    EXPECT_EQ(start->Result(), OneCopy::Outcome::First) << start->Why();
    EXPECT_TRUE(Listening(place.Socket()));
}

// The first copy listens but nobody accepts. The second can still connect, gets no answer within
// its 200 ms, and then runs unchecked instead of failing.
TEST(OneCopy, SecondStartRunsOnItsOwnWhenTheRunningCopyNeverAnswers)
{
    TempDir dir;
    const OneCopyPlace place = PlaceIn(dir.Folder());
    OneCopy first(place, ::geteuid(), 1s);
    ASSERT_EQ(first.Result(), OneCopy::Outcome::First);
    testing::internal::CaptureStderr();
    OneCopy second(place, ::geteuid(), 200ms);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.Result(), OneCopy::Outcome::Unchecked);
    EXPECT_NE(said.find("did not bring its window forward"), std::string::npos) << said;
}

TEST(OneCopyRequest, OnlyTheWholeRequestLineBringsTheWindowForward)
{
    struct Case {
        const char* what;
        std::vector<std::string> writes;
        bool closeAfter;
        std::vector<OneCopyRequest> after; // one a write, then at the close
    };
    // 65 bytes without a newline are refused at the first read, where a short piece such as "sh"
    // is merely incomplete.
    const std::string tooLong(65, 's');
    const Case cases[] = {
        {"the request", {"show\n"}, false, {OneCopyRequest::BringForward}},
        {"in two pieces", {"sh", "ow\n"}, false, {OneCopyRequest::Incomplete, OneCopyRequest::BringForward}},
        {"another line", {"hide\n"}, false, {OneCopyRequest::Refused}},
        {"the request with more on its line", {"show me\n"}, false, {OneCopyRequest::Refused}},
        {"a line that never ends", {tooLong}, false, {OneCopyRequest::Refused}},
        {"closed half-way", {"sho"}, true, {OneCopyRequest::Incomplete, OneCopyRequest::Refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        // Non-blocking, so a read that wants more than has arrived returns instead of hanging the
        // test.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        // One buffer serves all reads of a case: "sh" stays in it and "ow\n" completes the line.
        std::string pending;
        std::vector<OneCopyRequest> seen;
        for (const std::string& w : c.writes) {
            ASSERT_EQ(::write(pair[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
            seen.push_back(platform::posix::ReadOneCopyRequest(pair[0], pending));
        }
        if (c.closeAfter) {
            ::close(pair[1]);
            // Marks the end as closed, so that the code at the bottom of the loop doesn't close
            // the number a second time.
            pair[1] = -1;
            seen.push_back(platform::posix::ReadOneCopyRequest(pair[0], pending));
        }
        // Comparing the whole lists also checks the number of results, one for each read.
        EXPECT_EQ(seen, c.after);
        ::close(pair[0]);
        if (pair[1] >= 0)
            ::close(pair[1]);
    }
}

} // namespace
