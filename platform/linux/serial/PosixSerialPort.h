#pragma once
// The serial port on Linux: the engine of platform/common/SerialEngine.h
// over a tty device, opened exclusively, read with poll and woken through an
// eventfd. Chunks reach the main thread through a Poster.
#include "platform/common/SerialEngine.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform::posix {

// Where the port looks for what the system says about devices; tests point
// them at folders of their own.
struct SerialPlaces {
    std::string sysRoot = "/sys"; // the kernel's device listing
    std::string lockDir = "/run/lock"; // the serial lock files (LCK..ttyUSB0)
};

class PosixSerialPort final : public serial::SerialEngine {
public:
    // Runs a closure later on the main thread, in the order posted (Qt: queued
    // invoke; tests: a queue). Called from the background threads; must not
    // block.
    using Poster = std::function<void(std::function<void()>)>;
    // Resolves a CommName to a device path when the port is opened (on the
    // opener thread); default = DevicePathForCommName.
    using Resolver = std::function<std::optional<std::string>(const std::string& commName)>;

    explicit PosixSerialPort(Poster post, Resolver resolve = {}, SerialPlaces places = {});
};

// What decides the advice for a device the user may not open.
struct AccessFacts {
    unsigned deviceMode = 0; // permission bits
    bool groupMayOpen = false; // the device's group may read and write it
    std::string group; // its name, or its number when it has none
    bool userInGroup = false; // by the group database
    bool loginHasGroup = false; // this process holds the group now
};
struct Advice {
    std::string reason; // the whole reason, for standard error and the detail
    std::string brief; // for the status line
    std::string remedy; // for standard error and the detail
    std::string briefRemedy; // for the status line, where there is room
};
// Join the group; log in again; or the device is root's only.
Advice PermissionAdvice(const AccessFacts& facts);

} // namespace platform::posix
