#pragma once
// Virtual time and an event queue standing in for the window system's message
// loop. Tests drive the program's logic through it: a full scan of 24 ports
// takes milliseconds of real time.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace platform::fake {

class FakeWorld {
public:
    std::uint64_t Now() const { return now_; }

    // Queues an event that becomes due at `time`.
    void PostAt(std::uint64_t time, std::function<void()> event);
    void Post(std::function<void()> event) { PostAt(now_, std::move(event)); }

    // One pass: runs the events that are due now and were queued before the
    // pass began.
    void ProcessMessages();
    // Blocks without handling events.
    void Sleep(unsigned ms);

    // The application's main loop: runs events in time order until `time`,
    // advancing the clock to each event as it becomes due.
    void RunUntil(std::uint64_t time);
    void RunFor(std::uint64_t ms) { RunUntil(now_ + ms); }

    std::size_t PendingEvents() const { return queue_.size(); }
    std::size_t ProcessMessagesCalls() const { return pumpCalls_; }

    // Where errors escaping handlers go (the standard error box).
    std::function<void(const std::exception&)> errorSink;

    // Called after every Sleep and pump pass; simulated devices hook in here.
    std::vector<std::function<void()>> onTimeAdvanced;

private:
    struct Key {
        std::uint64_t time;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return time != o.time ? time < o.time : seq < o.seq; }
    };
    using Event = std::function<void()>;
    void Run(Event& e);

    std::uint64_t now_ = 0;
    std::uint64_t seq_ = 0;
    std::size_t pumpCalls_ = 0;
    std::map<Key, Event> queue_;
};

class FakeClock final : public Clock {
public:
    explicit FakeClock(FakeWorld& world) : world_(world) {}
    void Sleep(unsigned ms) override { world_.Sleep(ms); }
    std::uint64_t NowMs() const override { return world_.Now(); }
    LocalDateTime LocalNow() const override;
    std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> action) override;
    // The wall-clock time at virtual time 0.
    LocalDateTime epoch{2026, 12, 15, 9, 30, 0, 0};
    // A loaded event loop: every tick comes this much after its interval, as
    // when a stream of queued chunks keeps the timers waiting.
    unsigned timerLagMs = 0;

private:
    FakeWorld& world_;
};

class FakeEventPump final : public EventPump {
public:
    explicit FakeEventPump(FakeWorld& world) : world_(world) {}
    void ProcessMessages() override { world_.ProcessMessages(); }

private:
    FakeWorld& world_;
};

} // namespace platform::fake
