/*
 * Simulates a clock and a message loop over one queue keyed by time and posting number.
 * ProcessMessages runs what is already due without moving the clock, Sleep moves the clock without
 * running queued events, and RunUntil does both.
 */
#include "platform/fake/FakeWorld.h"

namespace platform::fake {

void FakeWorld::PostAt(std::uint64_t time, std::function<void()> event, Origin origin)
{
    queue_.emplace(Key{time, seq_++}, Event{std::move(event), origin});
}

void FakeWorld::ProcessMessages()
{
    ++pumpCalls_;
    // Events posted during this pump are numbered from the limit up and wait for a later call, so
    // one that reposts itself cannot keep the loop going.
    const std::uint64_t limit = seq_;
    std::exception_ptr serialError;
    for (auto it = queue_.begin(); it != queue_.end() && it->first.time <= now_;) {
        if (it->first.seq >= limit) {
            ++it;
            continue;
        }
        // Taken out of the queue before it runs, so a nested pump cannot run it twice.
        Event e = std::move(it->second);
        queue_.erase(it);
        try {
            e.run();
        } catch (const std::exception& ex) {
            if (e.origin == Origin::Serial) {
                // The first serial error is kept and thrown only after the other due events and
                // the listeners have run.
                if (!serialError)
                    serialError = std::current_exception();
            } else if (errorSink) {
                errorSink(ex);
            }
        }
        it = queue_.begin();
    }
    for (auto& f : onTimeAdvanced)
        f();
    if (serialError)
        std::rethrow_exception(serialError);
}

void FakeWorld::Sleep(unsigned ms)
{
    now_ += ms;
    for (auto& f : onTimeAdvanced)
        f();
}

void FakeWorld::RunInMainLoop(Event& e)
{
    try {
        e.run();
    } catch (const std::exception& ex) {
        if (errorSink)
            errorSink(ex);
    }
}

void FakeWorld::RunUntil(std::uint64_t time)
{
    while (!queue_.empty() && queue_.begin()->first.time <= time) {
        auto it = queue_.begin();
        // An overdue event runs late without turning the clock back.
        if (it->first.time > now_)
            now_ = it->first.time;
        Event e = std::move(it->second);
        queue_.erase(it);
        RunInMainLoop(e);
        for (auto& f : onTimeAdvanced)
            f();
    }
    if (now_ < time)
        now_ = time;
}

LocalDateTime FakeClock::LocalNow() const
{
    // Good enough for logs within one day of the epoch.
    LocalDateTime t = epoch;
    std::uint64_t ms = world_.Now() + static_cast<std::uint64_t>(t.millisecond) +
                       1000ull * (static_cast<std::uint64_t>(t.second) + 60ull * (t.minute + 60ull * t.hour));
    t.millisecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    t.second = static_cast<int>(ms % 60);
    ms /= 60;
    t.minute = static_cast<int>(ms % 60);
    ms /= 60;
    t.hour = static_cast<int>(ms % 24);
    // From 23:00, two hours on makes 25: the hour becomes 1 and the day goes up by one.
    t.day += static_cast<int>(ms / 24);
    return t;
}

} // namespace platform::fake
