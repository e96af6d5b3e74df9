#pragma once
// Time, timers and the event pump, behind interfaces so the logic runs in
// virtual time under test.
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Broken-down local time, as the log line needs it.
struct LocalDateTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// A one-shot timer on the main thread. Its action runs from the event loop
// (or a pump pass) no sooner than the interval after Start; an error escaping
// the action is shown by the standard error box. Start while running starts
// the interval afresh; Stop, or destroying the timer, guarantees the action
// will not run for that start.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    virtual void Start(unsigned milliseconds) = 0;
    virtual void Stop() = 0;
    virtual bool Active() const = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Blocks the calling (main) thread; no events are handled meanwhile.
    virtual void Sleep(unsigned milliseconds) = 0;
    // Monotonic milliseconds, for measurements and timeouts.
    virtual std::uint64_t NowMs() const = 0;
    virtual LocalDateTime LocalNow() const = 0;
    // A stopped timer that runs `action` each time it expires.
    virtual std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> action) = 0;
};

class EventPump {
public:
    virtual ~EventPump() = default;
    // One pass over pending events: received chunks, timer ticks, clicks,
    // window messages. Errors escaping their handlers are shown by the
    // standard error box, as in the main loop.
    virtual void ProcessMessages() = 0;
};

} // namespace platform
