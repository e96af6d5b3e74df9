/*
 * Turns a local time into text by the regional settings. The date follows a pattern string, read
 * as quoted literals and runs of equal letters, while the time is put together from separate
 * settings for separator, leading zero and day half. DefaultDateTimeText joins the two.
 */
#include "keys/DateTimeText.h"

namespace keys {

namespace {

std::string TwoDigits(int v)
{
    // Keeps the last two digits only: 7 gives "07", 123 gives "23".
    return std::string(1, static_cast<char>('0' + (v / 10) % 10)) + static_cast<char>('0' + v % 10);
}

std::string Padded(int v, std::size_t width)
{
    std::string s = std::to_string(v);
    return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

} // namespace

std::string FormatShortDate(const platform::LocalDateTime& t, const std::string& pattern)
{
    std::string out;
    // The header has no increment because each branch moves i past what it has consumed.
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {
            // Quoted literal text; '' stands for one quote.
            const auto end = pattern.find('\'', i + 1);
            // A quote that is never closed takes the rest of the pattern, and i then lands on the
            // pattern's size, ending the loop.
            if (end == i + 1)
                out += '\'';
            else
                out += pattern.substr(i + 1, (end == std::string::npos ? pattern.size() : end) - i - 1);
            i = end == std::string::npos ? pattern.size() : end + 1;
            continue;
        }
        // The length of the run picks the form: for 5 March 2024, "d/M/yy" gives "5/3/24" and
        // "dd.MM.yyyy" gives "05.03.2024".
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c)
            ++run;
        switch (c) {
        case 'd': out += run == 1 ? std::to_string(t.day) : TwoDigits(t.day); break;
        case 'M': out += run == 1 ? std::to_string(t.month) : TwoDigits(t.month); break;
        case 'y': out += run <= 2 ? TwoDigits(t.year % 100) : Padded(t.year, 4); break;
        default: out.append(run, c); break;
        }
        i += run;
    }
    return out;
}

std::string FormatTime(const platform::LocalDateTime& t, const platform::LocaleFormats& locale)
{
    int hour = t.hour;
    if (locale.twelveHour) {
        // Hours 0 and 12 both become 0 here and are then shown as 12; 13 becomes 1.
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }
    std::string time = (locale.hourLeadingZero ? TwoDigits(hour) : std::to_string(hour)) + locale.timeSeparator +
        TwoDigits(t.minute) + locale.timeSeparator + TwoDigits(t.second);
    if (!locale.twelveHour)
        return time;
    // Decided on t.hour, since the reduced hour no longer tells morning from afternoon.
    const std::string& ampm = t.hour < 12 ? locale.amText : locale.pmText;
    if (ampm.empty())
        return time;
    return locale.amPmFirst ? ampm + " " + time : time + " " + ampm;
}

std::string DefaultDateTimeText(const platform::LocalDateTime& t, const platform::LocaleFormats& locale)
{
    std::string text = FormatShortDate(t, locale.shortDatePattern);
    if (t.hour != 0 || t.minute != 0 || t.second != 0)
        text += " " + FormatTime(t, locale);
    return text;
}

} // namespace keys
