#pragma once
// Time and the event pump, behind interfaces so the logic runs in virtual time
// under test.
#include <cstdint>

namespace platform {

// Broken-down local time, as the log line needs it.
struct LocalDateTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Blocks the calling (main) thread; no events are handled meanwhile.
    virtual void Sleep(unsigned milliseconds) = 0;
    // Monotonic milliseconds, for measurements and timeouts.
    virtual std::uint64_t NowMs() const = 0;
    virtual LocalDateTime LocalNow() const = 0;
};

class EventPump {
public:
    virtual ~EventPump() = default;
    // One pass over pending events: received chunks, timer ticks, clicks,
    // window messages. If a serial receive handler raised an error during the
    // pass, the first such error is rethrown here once the pass is over, so
    // that a scan can treat it as a failure of the port it is probing.
    virtual void ProcessMessages() = 0;
};

} // namespace platform
