#pragma once
// A serial port in virtual time. Which ports exist, what the device on the
// open port answers, and when it unplugs are set by the test.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "tests/support/fake/FakeWorld.h"

namespace platform::fake {

using Bytes = std::vector<std::uint8_t>;

class FakeSerialPort final : public SerialPort {
public:
    explicit FakeSerialPort(FakeWorld& world) : world_(world) {}

    void SetCommName(const std::string& name) override { name_ = name; }
    std::string CommName() const override { return name_; }
    void StartComm() override;
    void StopComm() override;
    bool WriteCommData(const std::uint8_t* data, std::uint16_t count) override;
    bool IsOpen() const override { return open_; }
    // Asked to open and not yet told the outcome.
    bool Opening() const { return opening_; }

    // --- test side ---
    // Ports that open, by number ("\\.\COM<n>"). Any other port fails to open.
    std::set<int> existingPorts;
    // Ports that exist but refuse to open, with the operator's hint.
    std::map<int, std::string> refusedPorts;
    std::map<int, std::string> refusedDetails; // the hint in full, where a test gives one
    // How long the open of a port takes before its outcome arrives (0 when
    // not listed); a port in `stalledPorts` never finishes opening.
    std::map<int, unsigned> openDelayMs;
    std::set<int> stalledPorts;
    // The device on the open port sees each block written, with the port number.
    std::function<void(int port, const Bytes& block)> device;
    // Called when a port opens, with its number.
    std::function<void(int port)> onOpen;

    struct Written {
        std::uint64_t time;
        int port;
        Bytes bytes;
    };
    std::vector<Written> writes; // blocks that reached an open port
    std::vector<std::uint64_t> openTimes;
    std::vector<int> portsTried; // every StartComm, by number, opened or not
    int abandonedOpens = 0; // StopComm while an open was under way
    int stopCalls = 0;

    // A chunk from the currently open port, delivered to the main thread after
    // `delayMs`; dropped if the port is stopped before it is dispatched.
    void Receive(Bytes chunk, unsigned delayMs = 0);
    // The line goes away (hang-up): reported once, reading stops.
    void Unplug(unsigned delayMs = 0);
    int OpenPortNumber() const { return open_ ? port_ : 0; }
    // The handlers set on the port, by name ("receive", "lost", "opened"):
    // an owner that goes must leave none behind.
    std::vector<std::string> HandlersSet() const;
    std::uint64_t Generation() const { return generation_; }

private:
    FakeWorld& world_;
    std::string name_ = "COM2";
    bool open_ = false;
    bool opening_ = false;
    int port_ = 0;
    std::uint64_t generation_ = 0;
};

// "\\.\COM12" -> 12; 0 when the name is not of that form.
int PortNumberOf(const std::string& commName);

} // namespace platform::fake
