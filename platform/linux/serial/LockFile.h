#pragma once
// The serial lock-file convention of Unix programs (terminal programs, modem
// and fax daemons): a file LCK..<device> in a shared folder holds the process
// id of the program that uses the device, as ten ASCII digits and a newline
// or, from older programs, as a 4-byte binary integer. It keeps away the
// programs that look for it, whether or not they lock the device itself.
#include <optional>
#include <string>

namespace platform::posix {

// "LCK..ttyUSB0" for /dev/ttyUSB0; a device in a folder under /dev gets the
// folder in its name ("LCK..pts_3" for /dev/pts/3).
std::string LockFileName(const std::string& devicePath);

struct LockHolder {
    enum class Kind {
        None, // no lock, or a stale one (its process is gone)
        Process, // a live process holds it
        Unreadable, // there is a lock but it cannot be read or makes no sense: counts as held
    };
    Kind kind = Kind::None;
    int pid = 0; // Process
    std::string program; // Process: its name where the system tells it
    std::string why; // Unreadable: what is wrong with it
};

// Who holds the lock at `lockPath`.
LockHolder ReadLockHolder(const std::string& lockPath);

// A lock this process holds on a device while it uses it. Taking it removes
// a stale lock first. Where the folder does not let this process write (a
// user without the rights, a missing folder), the port is used without a
// lock: the convention is a courtesy, and the device's own exclusive opening
// still holds.
class DeviceLock {
public:
    DeviceLock() = default;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    ~DeviceLock(); // Release

    // The holder when another one holds the lock (nothing taken then);
    // nullopt when the port is free to use, with or without a lock of ours.
    std::optional<LockHolder> Take(const std::string& lockDir, const std::string& devicePath);
    // Removes the lock file if it still names this process.
    void Release();
    const std::string& Path() const { return path_; } // empty when none is held

private:
    std::string path_;
};

} // namespace platform::posix
