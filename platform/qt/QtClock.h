#pragma once
#include "platform/common/ErrorGuard.h"
// Time, the event pump and the regional formats on Qt.
#include <chrono>

#include "platform/Clock.h"
#include "platform/Locale.h"

class QLocale;

namespace platform::qt {


class QtClock final : public Clock {
public:
    void Sleep(unsigned milliseconds) override;
    std::uint64_t NowMs() const override;
    LocalDateTime LocalNow() const override;

private:
    // How much the sleeps so far overran what was asked: the system wakes a
    // sleeper late by tens of microseconds, which over the scan's 500 one-
    // millisecond polls per port would add up to tens of milliseconds.
    std::chrono::nanoseconds overrun_{0};
};

class QtEventPump final : public EventPump {
public:
    explicit QtEventPump(ErrorGuard& guard) : guard_(guard) {}
    void ProcessMessages() override;

private:
    ErrorGuard& guard_;
};

// The date and time pieces the log line needs, read from a locale's short
// formats.
LocaleFormats LocaleFormatsFrom(const QLocale& locale);
LocaleFormats SystemLocaleFormats();

} // namespace platform::qt
