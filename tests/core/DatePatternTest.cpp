// Regional short dates: a C library date format turned into the pattern
// letters, narrowed, and written for one day.
#include <gtest/gtest.h>

#include "keys/DateTimeText.h"
#include "platform/common/DatePattern.h"

namespace {

TEST(DatePattern, StrftimeFormatsBecomePatternsAndWriteTheDate)
{
    struct Case {
        const char* format;
        const char* pattern; // as converted, before narrowing
        const char* text; // narrowed and written for 5 March 2026
    };
    const Case cases[] = {
        {"%m/%d/%y", "MM/dd/yy", "03/05/26"}, // the C locale's D_FMT
        {"%D", "MM/dd/yy", "03/05/26"},
        {"%d.%m.%Y", "dd.MM.yyyy", "05.03.2026"},
        {"%F", "yyyy-MM-dd", "2026-03-05"},
        {"%e/%-m/%Y", "d/M/yyyy", "5/3/2026"},
        {"%_d.%_m.%y", "d.M.yy", "5.3.26"},
        {"%Od/%Om/%Ey", "dd/MM/yy", "05/03/26"}, // alternative digits and eras: the plain field
        {"%a %d %b %Y", "ddd dd MMM yyyy", "05 03 2026"}, // names: day dropped, month a number
        {"%A, %B %e, %Y", "dddd, MMMM d, yyyy", "03 5, 2026"},
        {"%d de %B de %Y", "dd 'de' MMMM 'de' yyyy", "05 de 03 de 2026"}, // the format's own words stay words
        {"%Y년 %m월 %d일", "yyyy년 MM월 dd일", "2026년 03월 05일"},
        {"%d'%m", "dd''MM", "05'03"},
        {"%d%%%m", "dd%MM", "05%03"},
        {"%d %j %m", "dd  MM", "05  03"}, // the day of the year says nothing here
        {"%d/%m %", "dd/MM %", "05/03 %"}, // a lone percent sign at the end is text
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const std::string pattern = platform::DatePatternFromStrftime(c.format);
        EXPECT_EQ(pattern, c.pattern) << c.format;
        EXPECT_EQ(keys::FormatShortDate({2026, 3, 5}, platform::NarrowDatePattern(pattern)), c.text) << c.format;
    }
}

TEST(DatePattern, CLocaleNames)
{
    for (const char* name : {"", "C", "POSIX", "C.UTF-8", "C.utf8", "C@euro"})
        EXPECT_TRUE(platform::IsCLocaleName(name)) << name;
    for (const char* name : {"en_US.UTF-8", "de_DE", "CA", "ca_ES", "c", "POSIX.UTF-8x", "Cx.UTF-8"})
        EXPECT_FALSE(platform::IsCLocaleName(name)) << name;
}

} // namespace
