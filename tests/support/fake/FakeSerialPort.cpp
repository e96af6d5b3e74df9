/*
 * Plays a serial port on the virtual clock of FakeWorld. StartComm settles the outcome from the
 * test's port tables at once but delivers it in a posted closure, and Receive and Unplug post
 * theirs the same way. Each closure keeps the generation it was posted under; a new start or a
 * stop raises the counter, so what is still queued from before does nothing. The closures hold
 * `this`, so the port must still exist when the world runs them.
 */
#include "tests/support/fake/FakeSerialPort.h"

#include "platform/Errors.h"

#include <optional>

namespace platform::fake {

// Takes one to three digits after the prefix, which also keeps the sum from overflowing.
// "\\.\COM12" gives 1, then 1 * 10 + 2 = 12; "\\.\COM1000" and a plain "COM2" give 0.
int PortNumberOf(const std::string& commName)
{
    const std::string prefix = "\\\\.\\COM";
    if (commName.rfind(prefix, 0) != 0 || commName.size() == prefix.size() || commName.size() > prefix.size() + 3)
        return 0;
    int n = 0;
    for (std::size_t i = prefix.size(); i < commName.size(); ++i) {
        if (commName[i] < '0' || commName[i] > '9')
            return 0;
        n = n * 10 + (commName[i] - '0');
    }
    return n;
}

void FakeSerialPort::StartComm()
{
    if (open_ || opening_)
        throw CommError("Port already open: " + name_);
    const int n = PortNumberOf(name_);
    portsTried.push_back(n);
    std::optional<CommError> failure;
    // Looked up before existingPorts, so a port listed in both is refused.
    if (const auto refused = refusedPorts.find(n); refused != refusedPorts.end())
        failure.emplace("Cannot open " + name_ + ": Permission denied", refused->second,
                        refusedDetails.count(n) ? refusedDetails.at(n) : std::string());
    else if (!existingPorts.count(n))
        failure.emplace("Cannot open " + name_ + ": No such file or directory");
    opening_ = true;
    const auto gen = ++generation_;
    // Stays in the opening state with no outcome posted until StopComm gives it up.
    if (stalledPorts.count(n))
        return;
    const auto delay = openDelayMs.count(n) ? openDelayMs.at(n) : 0u;
    world_.PostAt(world_.Now() + delay, [this, gen, n, failure] {
        if (gen != generation_)
            return;
        // Cleared before the handlers run, so one that is told of a failure can call StartComm
        // again straight away.
        opening_ = false;
        if (!failure) {
            open_ = true;
            port_ = n;
            openTimes.push_back(world_.Now());
            if (onOpen)
                onOpen(n);
        }
        // Null means the port opened. The error belongs to this closure, so the handler must not
        // keep the pointer.
        if (onOpened_)
            onOpened_(failure ? &*failure : nullptr);
    });
}

void FakeSerialPort::StopComm()
{
    ++stopCalls;
    if (opening_)
        ++abandonedOpens;
    if (!open_ && !opening_)
        return;
    open_ = false;
    opening_ = false;
    // Drops a pending open outcome and any chunk or loss still queued for this session, even if
    // the port is opened again before they are due.
    ++generation_;
}

bool FakeSerialPort::WriteCommData(const std::uint8_t* data, std::uint16_t count)
{
    if (!open_ || count == 0)
        return false;
    Bytes block(data, data + count);
    writes.push_back({world_.Now(), port_, block});
    if (device)
        device(port_, block);
    return true;
}

void FakeSerialPort::Receive(Bytes chunk, unsigned delayMs)
{
    if (!open_)
        return;
    const auto gen = generation_;
    world_.PostAt(world_.Now() + delayMs, [this, gen, chunk = std::move(chunk)] {
        if (gen != generation_ || !onReceive_)
            return;
        onReceive_(chunk.data(), static_cast<std::uint16_t>(chunk.size()));
    });
}

void FakeSerialPort::Unplug(unsigned delayMs)
{
    if (!open_)
        return;
    const auto gen = generation_;
    world_.PostAt(world_.Now() + delayMs, [this, gen] {
        if (gen != generation_ || !onLost_)
            return;
        onLost_();
    });
}

std::vector<std::string> FakeSerialPort::HandlersSet() const
{
    std::vector<std::string> set;
    if (onReceive_)
        set.push_back("receive");
    if (onLost_)
        set.push_back("lost");
    if (onOpened_)
        set.push_back("opened");
    return set;
}

} // namespace platform::fake
