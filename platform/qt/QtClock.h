#pragma once
// Time, timers, the event pump and the regional formats on Qt.
#include <chrono>

#include "platform/common/ErrorGuard.h"
#include "platform/Clock.h"
#include "platform/Locale.h"

class QLocale;

namespace platform::qt {


class QtClock final : public Clock {
public:
    // Timer actions report their errors through the guard.
    explicit QtClock(ErrorGuard& guard) : guard_(guard) {}
    void Sleep(unsigned milliseconds) override;
    std::uint64_t NowMs() const override;
    LocalDateTime LocalNow() const override;
    std::unique_ptr<Timer> CreateTimer(std::function<void()> action) override;

private:
    ErrorGuard& guard_;
    // How much the sleeps so far overran what was asked: the system wakes a
    // sleeper late by tens of microseconds, which over many short sleeps
    // would add up.
    std::chrono::nanoseconds overrun_{0};
};

class QtEventPump final : public EventPump {
public:
    void ProcessMessages() override;
};

// The date and time pieces the log line needs, read from a locale's short
// formats.
LocaleFormats LocaleFormatsFrom(const QLocale& locale);
LocaleFormats SystemLocaleFormats();

} // namespace platform::qt
