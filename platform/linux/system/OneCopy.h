#pragma once
// One copy of the program per desktop session. The first copy holds a lock
// and listens on a local socket in a folder of the user's own; a second
// start finds the lock held, asks the running copy through the socket to
// bring its window forward, and ends without a window or a port.
//
// The lock, not the socket, says whether a copy runs: the system lets go
// of it when its holder ends in any way, so a socket left by a copy that
// crashed is known to be stale and is replaced.
#include <chrono>
#include <string>

namespace platform::posix {

// Where the running copy of a session is found.
struct OneCopyPlace {
    std::string folder; // the user's own, made when missing
    std::string name; // the session's: its display
    std::string source; // what chose the folder, for the lines on standard error
    std::string Lock() const { return folder + "/" + name + ".lock"; }
    std::string Socket() const { return folder + "/" + name + ".socket"; }
};

// From the environment's values (null when unset): the folder "settool" in
// the session's runtime folder, or without one a folder of the user's in
// /tmp; named after the X display, else the Wayland display.
OneCopyPlace OneCopyPlaceFor(const char* runtimeDir, const char* display, const char* waylandDisplay, unsigned user);
// OneCopyPlaceFor() with this process's environment and user.
OneCopyPlace CurrentOneCopyPlace();

// Empty when `folder` may hold the session's name for `user`: a folder
// (not a link) of the user's own that no one else can write to. Otherwise
// why not, in a few words.
std::string OneCopyFolderRefusal(const std::string& folder, unsigned user);

// What asking for the window sends, and the answer once it is done.
inline constexpr const char* kBringForwardRequest = "show\n";
inline constexpr const char* kBroughtForwardAnswer = "shown\n";

// How long a second start waits for the running copy to bring its window
// forward (that copy may still be building its window), and so how long the
// running copy listens to a connection that says nothing.
inline constexpr std::chrono::milliseconds kOneCopyAnswerWait{5000};

class OneCopy {
public:
    enum class Outcome {
        First, // this copy holds the name: it listens
        Forwarded, // another copy runs and brought its window forward
        Unchecked, // the name could not be used (why: Why()); the program runs without
    };

    // Takes the session's name, or asks the copy that holds it to bring its
    // window forward, waiting at most `answerWait` for it to say it did.
    // Anything refused is said in one line on standard error.
    OneCopy(const OneCopyPlace& place, unsigned user, std::chrono::milliseconds answerWait);
    ~OneCopy();
    OneCopy(const OneCopy&) = delete;
    OneCopy& operator=(const OneCopy&) = delete;

    Outcome Result() const { return outcome_; }
    const std::string& Why() const { return why_; }
    // The listening socket of a first copy (non-blocking), else -1.
    int ListenFd() const { return listen_; }
    // A connection waiting at the socket, from a process of the user's own,
    // non-blocking; -1 when none is waiting (others' are closed at once).
    int Accept();

private:
    void Refuse(const std::string& why);
    bool Listen();
    // Forwarded, or First when the running copy ended while it was waited
    // for (it removes its socket before it lets the lock go): the lock is
    // this copy's then, not yet listened on. Unchecked otherwise.
    Outcome AskTheRunningCopy(std::chrono::milliseconds answerWait);

    OneCopyPlace place_;
    unsigned user_;
    Outcome outcome_ = Outcome::Unchecked;
    std::string why_;
    int lock_ = -1;
    int listen_ = -1;
};

// What a connection to the first copy asked for, from the bytes it has sent
// so far (`pending` keeps them between reads): Incomplete until its line is
// whole, then BringForward, or Refused for anything else or too much.
enum class OneCopyRequest { Incomplete, BringForward, Refused };
OneCopyRequest ReadOneCopyRequest(int connection, std::string& pending);

} // namespace platform::posix
