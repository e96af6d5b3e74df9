#include "platform/qt/QtClock.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTimer>

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/common/DatePattern.h"
#include "platform/common/ErrorGuard.h"

namespace platform::qt {

void QtClock::Sleep(unsigned ms)
{
    // Each sleep is shortened by the overrun of those before it, never by
    // more than half its length, so that on average a sleep lasts what was
    // asked and no single one is cut short by much.
    using namespace std::chrono;
    const nanoseconds asked = std::chrono::milliseconds(ms);
    const nanoseconds credit = std::min(overrun_, asked / 2);
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(asked - credit);
    const nanoseconds slept = steady_clock::now() - start;
    overrun_ = std::max(nanoseconds(0), overrun_ - credit + (slept - (asked - credit)));
}

std::uint64_t QtClock::NowMs() const
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

LocalDateTime QtClock::LocalNow() const
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    LocalDateTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(ms < 0 ? ms + 1000 : ms);
    return t;
}

namespace {

class QtTimer final : public OneShotTimer {
public:
    QtTimer(ErrorGuard& guard, std::function<void()> action) : action_(std::move(action))
    {
        timer_.setSingleShot(true);
        // The link's waits are short and add up over a scan: a coarse timer
        // may fire up to 5% late (or early) on each.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this, &guard] { guard.Run(action_); });
    }
    void Start(unsigned ms) override { timer_.start(static_cast<int>(ms)); }
    void Stop() override { timer_.stop(); }
    bool Active() const override { return timer_.isActive(); }

private:
    std::function<void()> action_;
    QTimer timer_;
};

} // namespace

std::unique_ptr<OneShotTimer> QtClock::CreateTimer(std::function<void()> action)
{
    return std::make_unique<QtTimer>(guard_, std::move(action));
}

void QtEventPump::ProcessMessages() { QCoreApplication::processEvents(); }

LocaleFormats LocaleFormatsFrom(const QLocale& locale)
{
    LocaleFormats f;
    f.shortDatePattern = NarrowDatePattern(locale.dateFormat(QLocale::ShortFormat).toStdString());

    const QString time = locale.timeFormat(QLocale::ShortFormat);
    qsizetype hourAt = -1, hourLen = 0, ampmAt = -1;
    QChar hourLetter;
    for (qsizetype i = 0; i < time.size(); ++i) {
        const QChar c = time[i];
        if (c == u'\'') { // quoted text holds no fields
            qsizetype j = time.indexOf(u'\'', i + 1);
            i = j < 0 ? time.size() : j;
            continue;
        }
        if ((c == u'h' || c == u'H') && hourAt < 0) {
            hourAt = i;
            hourLetter = c;
            while (i + hourLen < time.size() && time[i + hourLen] == c)
                ++hourLen;
            i += hourLen - 1;
        } else if ((c == u'a' || c == u'A') && ampmAt < 0) {
            ampmAt = i;
        }
    }
    if (hourAt >= 0) {
        // The separator is whatever stands between the hour and the next field.
        qsizetype s = hourAt + hourLen;
        QString sep;
        while (s < time.size() && !time[s].isLetter() && time[s] != u'\'')
            sep += time[s++];
        if (!sep.isEmpty())
            f.timeSeparator = sep.toStdString();
        f.hourLeadingZero = hourLen >= 2;
    }
    f.twelveHour = ampmAt >= 0 && hourLetter == u'h';
    f.amPmFirst = f.twelveHour && ampmAt < hourAt;
    if (!locale.amText().isEmpty())
        f.amText = locale.amText().toStdString();
    if (!locale.pmText().isEmpty())
        f.pmText = locale.pmText().toStdString();
    return f;
}

std::string TimeLocaleName()
{
    // The same order the C library and Qt's system locale read them in.
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"})
        if (const char* value = std::getenv(variable); value && *value)
            return value;
    return {};
}

std::string CLibraryShortDatePattern(const std::string& localeName)
{
    locale_t loc = newlocale(LC_TIME_MASK, localeName.c_str(), static_cast<locale_t>(nullptr));
    if (!loc)
        loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    if (!loc)
        return {};
    const std::string format = nl_langinfo_l(D_FMT, loc);
    freelocale(loc);
    return NarrowDatePattern(DatePatternFromStrftime(format));
}

LocaleFormats LocaleFormatsFor(const QLocale& locale, const std::string& timeLocaleName)
{
    LocaleFormats f = LocaleFormatsFrom(locale);
    // Qt's own C locale writes "d MMM yyyy", a month name the log line would
    // turn into a bare number ("15 12 2026"); the C library's short date for
    // that locale is the one a user of it expects.
    if (IsCLocaleName(timeLocaleName))
        if (std::string pattern = CLibraryShortDatePattern(timeLocaleName); !pattern.empty())
            f.shortDatePattern = std::move(pattern);
    return f;
}

LocaleFormats SystemLocaleFormats() { return LocaleFormatsFor(QLocale::system(), TimeLocaleName()); }

} // namespace platform::qt
