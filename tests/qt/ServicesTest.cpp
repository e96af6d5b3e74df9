/*
 * Runs the Qt clock, its timers, the event pump and the locale helpers against real Qt. Timer
 * callbacks and queued calls run when the event loop turns, so the clock tests start something,
 * let the loop run, then compare counters or the record file behind the guard's error boxes. The
 * locale tests need no fixture: they derive formats from a given QLocale, sometimes with a
 * separate time locale name, and compare them with literals. The last one changes process-wide
 * environment variables and puts them back.
 */
#include <QCoreApplication>
#include <QLocale>
#include <QTest>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "TestSupport.h"
#include "keys/DateTimeText.h"
#include "platform/Errors.h"
#include "platform/qt/QtClock.h"

namespace settool_test {
namespace {

class ServicesTest : public QtFixture {};

TEST_F(ServicesTest, TimerFiresOnceAfterItsIntervalAndNotAfterStop)
{
    platform::qt::QtClock clock(guard);
    int fired = 0;
    std::uint64_t firedAt = 0;
    // The callback refers to the clock and both locals, so they are declared before the timer and
    // outlive it.
    auto timer = clock.CreateTimer([&] {
        ++fired;
        firedAt = clock.NowMs();
    });
    const auto start = clock.NowMs();
    timer->Start(30);
    EXPECT_TRUE(timer->Active());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired > 0; }, 2000));
    EXPECT_GE(firedAt - start, 30u);
    EXPECT_FALSE(timer->Active());
    // Twice the interval: a repeating timer would have fired again by now.
    QTest::qWait(60);
    EXPECT_EQ(fired, 1); // one-shot

    // The same timer object can be started again after it fired. Stopped before the loop turns, it
    // must leave the count at 1 even after three intervals.
    timer->Start(20);
    timer->Stop();
    QTest::qWait(60);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->Active());
}

TEST_F(ServicesTest, ErrorsOfTimersAndPostedChunksReachTheErrorBoxAndTheLoopGoesOn)
{
    platform::qt::QtClock clock(guard);
    auto timer = clock.CreateTimer([] { throw std::runtime_error("tick failed"); });
    timer->Start(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ReadLines(record).empty(); }, 2000));
    // Posted the way the serial port's Poster posts a chunk.
    QMetaObject::invokeMethod(
        qApp, [this] { guard.Run([] { throw platform::CommError("chunk failed"); }); }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadLines(record).size() == 2; }, 2000));
    // The fields are the call, the title and the text, split by tabs. The thrown texts have no
    // full stop; the recorded ones end with one.
    EXPECT_EQ(ReadLines(record),
              (std::vector<std::string>{"ErrorBox\tError\ttick failed.", "ErrorBox\tError\tchunk failed."}));
    bool ran = false;
    QMetaObject::invokeMethod(
        qApp, [&] { ran = true; }, Qt::QueuedConnection);
    platform::qt::QtEventPump().ProcessMessages();
    EXPECT_TRUE(ran);
}

TEST_F(ServicesTest, ClockSleepsWholeMillisecondsWithoutRunningEvents)
{
    platform::qt::QtClock clock(guard);
    bool ran = false;
    // Queued before the sleep, so a sleep that turned the event loop would set ran too early.
    QMetaObject::invokeMethod(
        qApp, [&] { ran = true; }, Qt::QueuedConnection);
    const auto before = clock.NowMs();
    clock.Sleep(30);
    EXPECT_GE(clock.NowMs() - before, 30u);
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);

    const auto now = clock.LocalNow();
    const QDateTime qt = QDateTime::currentDateTime();
    EXPECT_EQ(now.year, qt.date().year());
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
}

TEST(LocaleFormatsTest, DerivedFromTheShortFormatsOfTheLocale)
{
    struct Case {
        const char* locale;
        const char* date;
        const char* separator;
        bool twelveHour, leadingZero, amPmFirst;
    };
    // The rows differ where a fixed assumption would fail: fi_FI has a dot between hours and
    // minutes, ko_KR puts its AM/PM text ahead of the hour, and de_DE pads a 24-hour value.
    const Case cases[] = {
        {"en_US", "M/d/yy", ":", true, false, false},
        {"de_DE", "dd.MM.yy", ":", false, true, false},
        {"ko_KR", "yy. M. d.", ":", true, false, true},
        {"fi_FI", "d.M.yyyy", ".", false, false, false},
    };
    for (const Case& c : cases) {
        const QLocale locale(QString::fromLatin1(c.locale));
        const platform::LocaleFormats f = platform::qt::LocaleFormatsFrom(locale);
        EXPECT_EQ(f.shortDatePattern, c.date)
            << c.locale << " " << locale.dateFormat(QLocale::ShortFormat).toStdString();
        EXPECT_EQ(f.timeSeparator, c.separator)
            << c.locale << " " << locale.timeFormat(QLocale::ShortFormat).toStdString();
        EXPECT_EQ(f.twelveHour, c.twelveHour) << c.locale;
        EXPECT_EQ(f.hourLeadingZero, c.leadingZero) << c.locale;
        EXPECT_EQ(f.amPmFirst, c.amPmFirst) << c.locale;
        EXPECT_EQ(f.amText, locale.amText().toStdString()) << c.locale;
        EXPECT_EQ(f.pmText, locale.pmText().toStdString()) << c.locale;
    }
}

TEST(LocaleFormatsTest, TheCLocaleTakesItsShortDateFromTheCLibrary)
{
    struct Case {
        const char* qtLocale;
        const char* timeLocale; // LC_ALL, LC_TIME or LANG
        const char* date;
    };
    const Case cases[] = {
        {"C", "C", "MM/dd/yy"},
        {"C", "POSIX", "MM/dd/yy"},
        {"C", "C.UTF-8", "MM/dd/yy"},
        {"C", "", "MM/dd/yy"}, // nothing set
        {"de_DE", "de_DE.UTF-8", "dd.MM.yy"}, // other locales keep Qt's pattern
        {"en_US", "en_US.UTF-8", "M/d/yy"},
    };
    for (const Case& c : cases) {
        const platform::LocaleFormats f =
            platform::qt::LocaleFormatsFor(QLocale(QString::fromLatin1(c.qtLocale)), c.timeLocale);
        EXPECT_EQ(f.shortDatePattern, c.date) << c.qtLocale << " / " << c.timeLocale;
    }
    // What the key-press log writes under it; Qt's own C pattern gave "15 12 2026".
    const auto c = platform::qt::LocaleFormatsFor(QLocale::c(), "C");
    // MM/dd/yy gives 12/15/26 and the hour 7 is padded to 07. The last field, 0, leaves no trace
    // in the text.
    EXPECT_EQ(keys::DefaultDateTimeText({2026, 12, 15, 7, 33, 9, 0}, c), "12/15/26 07:33:09");
}

TEST(LocaleFormatsTest, TimeLocaleNameFollowsTheEnvironmentsOrder)
{
    // An absent value means the variable was unset, which must not be restored as set but empty.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* v : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* now = std::getenv(v);
        // Copies the text, because a later setenv may invalidate the pointer from getenv.
        saved.push_back({v, now ? std::optional<std::string>(now) : std::nullopt});
    }
    struct Case {
        const char *all, *time, *lang, *expected;
    };
    // LC_ALL goes before LC_TIME, and LANG comes last. An empty value is passed over like an unset
    // one: the second row skips LC_ALL and gives de_DE.UTF-8.
    const Case cases[] = {
        {"C", "de_DE.UTF-8", "fr_FR.UTF-8", "C"},
        {"", "de_DE.UTF-8", "C", "de_DE.UTF-8"},
        {nullptr, nullptr, "POSIX", "POSIX"},
        {nullptr, "", "", ""},
    };
    for (const Case& c : cases) {
        // Same order as saved, so index i pairs a value with its variable.
        const char* values[] = {c.all, c.time, c.lang};
        for (std::size_t i = 0; i < saved.size(); ++i) {
            if (values[i])
                setenv(saved[i].name, values[i], 1);
            else
                unsetenv(saved[i].name);
        }
        EXPECT_EQ(platform::qt::TimeLocaleName(), c.expected);
    }
    // Later tests share this environment. The check above is an EXPECT, so a mismatch does not
    // return before the values are restored.
    for (const Saved& s : saved) {
        if (s.value)
            setenv(s.name, s.value->c_str(), 1);
        else
            unsetenv(s.name);
    }
}

} // namespace
} // namespace settool_test
