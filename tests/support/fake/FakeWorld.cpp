/*
 * Runs program logic on virtual time: a map holds events ordered by due time and then by posting
 * order, and the clock moves only when Sleep or RunUntil moves it. A FakeTimer start becomes one
 * queued event, which ProcessMessages or RunUntil later takes out and passes to Run. FakeClock
 * derives its wall-clock time from the same counter.
 */
#include "tests/support/fake/FakeWorld.h"

#include <memory>

namespace platform::fake {

void FakeWorld::PostAt(std::uint64_t time, std::function<void()> event)
{
    // The sequence number makes each key unique, so events due at the same time run in the order
    // they were posted.
    queue_.emplace(Key{time, seq_++}, std::move(event));
}

void FakeWorld::ProcessMessages()
{
    ++pumpCalls_;
    // Events posted by handlers during this pass get a number of at least limit and wait;
    // otherwise a handler that reposts itself would never let the pass end.
    const std::uint64_t limit = seq_;
    for (auto it = queue_.begin(); it != queue_.end() && it->first.time <= now_;) {
        if (it->first.seq >= limit) {
            ++it;
            continue;
        }
        Event e = std::move(it->second);
        queue_.erase(it);
        Run(e);
        // The handler may have changed the queue or slept, so the search starts over.
        it = queue_.begin();
    }
    for (auto& f : onTimeAdvanced)
        f();
}

void FakeWorld::Sleep(unsigned ms)
{
    now_ += ms;
    for (auto& f : onTimeAdvanced)
        f();
}

void FakeWorld::Run(Event& e)
{
    try {
        e();
    } catch (const std::exception& ex) {
        if (errorSink)
            errorSink(ex);
    }
}

void FakeWorld::RunUntil(std::uint64_t time)
{
    while (!queue_.empty() && queue_.begin()->first.time <= time) {
        auto it = queue_.begin();
        // An event can be overdue after a Sleep, and the clock must not go back.
        if (it->first.time > now_)
            now_ = it->first.time;
        Event e = std::move(it->second);
        queue_.erase(it);
        Run(e);
        for (auto& f : onTimeAdvanced)
            f();
    }
    if (now_ < time)
        now_ = time;
}

namespace {

// Each start posts one event; a later start or a stop makes the earlier ones
// stale, and the shared state outlives the timer so stale events stay safe.
class FakeTimer final : public OneShotTimer {
public:
    FakeTimer(FakeWorld& world, const unsigned& lagMs, std::function<void()> action)
        : world_(world), lagMs_(lagMs), state_(std::make_shared<State>(State{std::move(action)}))
    {
    }
    ~FakeTimer() override { Stop(); }
    void Start(unsigned ms) override
    {
        const auto token = ++state_->token;
        state_->active = true;
        world_.PostAt(world_.Now() + ms + lagMs_, [state = state_, token] {
            if (!state->active || state->token != token)
                return;
            // Cleared before the action runs, so that the action can start the timer again.
            state->active = false;
            state->action();
        });
    }
    void Stop() override
    {
        ++state_->token;
        state_->active = false;
    }
    bool Active() const override { return state_->active; }

private:
    struct State {
        std::function<void()> action;
        std::uint64_t token = 0;
        bool active = false;
    };
    FakeWorld& world_;
    const unsigned& lagMs_;
    std::shared_ptr<State> state_;
};

} // namespace

std::unique_ptr<OneShotTimer> FakeClock::CreateTimer(std::function<void()> action)
{
    return std::make_unique<FakeTimer>(world_, timerLagMs, std::move(action));
}

LocalDateTime FakeClock::LocalNow() const
{
    // Good enough for logs within one day of the epoch.
    LocalDateTime t = epoch;
    // With the epoch at 09:30:00.000, virtual time 90000 gives 34290000 ms since midnight, which
    // splits into 09:31:30.
    std::uint64_t ms = world_.Now() + static_cast<std::uint64_t>(t.millisecond) +
        1000ull * (static_cast<std::uint64_t>(t.second) + 60ull * (t.minute + 60ull * t.hour));
    t.millisecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    t.second = static_cast<int>(ms % 60);
    ms /= 60;
    t.minute = static_cast<int>(ms % 60);
    ms /= 60;
    t.hour = static_cast<int>(ms % 24);
    t.day += static_cast<int>(ms / 24);
    return t;
}

} // namespace platform::fake
