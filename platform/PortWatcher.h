#pragma once
// Serial ports that appear while the program runs: an adapter plugged in, a
// port entry created. Reports come on the main thread, from the event loop.
#include <functional>

namespace platform {

class PortWatcher {
public:
    // The COM number of a port that has just appeared (COM1..COM255).
    using Handler = std::function<void(int comNumber)>;
    virtual ~PortWatcher() = default;
    void SetOnPortAppeared(Handler h) { onAppeared_ = std::move(h); }

protected:
    void ReportAppeared(int comNumber)
    {
        if (onAppeared_)
            onAppeared_(comNumber);
    }

private:
    Handler onAppeared_;
};

// Where the system offers no device notifications: nothing ever appears.
class NoPortWatcher final : public PortWatcher {};

} // namespace platform
