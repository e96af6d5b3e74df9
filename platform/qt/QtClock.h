#pragma once
// Time, timers, the event pump and the regional formats on Qt.
#include <chrono>
#include <string>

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
    std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> action) override;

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
// As LocaleFormatsFrom, except that when the locale that rules dates (its
// name as below) is the C or POSIX locale the short date comes from the C
// library (nl_langinfo's D_FMT for it).
LocaleFormats LocaleFormatsFor(const QLocale& locale, const std::string& timeLocaleName);
// The formats of Qt's system locale and the environment's time locale.
LocaleFormats SystemLocaleFormats();

// The locale name that rules dates: LC_ALL, else LC_TIME, else LANG; "" when
// none is set.
std::string TimeLocaleName();
// The C library's short date for the named locale, as a narrowed pattern; ""
// when the library has none.
std::string CLibraryShortDatePattern(const std::string& localeName);

} // namespace platform::qt
