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
        {"%d de%", "dd 'de'%", "05 de%"}, // and follows the word before it
        {"%Y. gada %d. %B", "yyyy. 'gada' dd. MMMM", "2026. gada 05. 03"}, // quoted, its d and g are no fields
        {"%dde%m", "dd'de'MM", "05de03"}, // a word between two fields
        {"%Y-%m-%dZ", "yyyy-MM-dd'Z'", "2026-03-05Z"}, // a word at the end
        {"%d az %m AZ %Y", "dd 'az' MM 'AZ' yyyy", "05 az 03 AZ 2026"}, // the alphabet's ends, either case
        {"%d.%m.%Y, %A", "dd.MM.yyyy, dddd", "05.03.2026"}, // a day name's separator goes with it
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const std::string pattern = platform::DatePatternFromStrftime(c.format);
        EXPECT_EQ(pattern, c.pattern) << c.format;
        EXPECT_EQ(keys::FormatShortDate({2026, 3, 5}, platform::NarrowDatePattern(pattern)), c.text) << c.format;
    }
}

// The regional patterns as a system gives them, not from a C library format.
TEST(DatePattern, NarrowingKeepsQuotedTextAndDropsWhatANameLeavesBehind)
{
    struct Case {
        const char* pattern;
        const char* narrowed;
        const char* text; // written for 5 March 2026
    };
    const Case cases[] = {
        {"dddd, d. MMMM yyyy", "d. MM yyyy", "5. 03 2026"},
        {"d/M/yyyy g", "d/M/yyyy", "5/3/2026"}, // the era goes, and the blank before it
        {"yy. M. d.", "yy. M. d.", "26. 3. 5."}, // a full stop is no separator left behind
        {"d 'de' MMMM 'de' yyyy", "d 'de' MM 'de' yyyy", "5 de 03 de 2026"}, // the quote ends where it closes
        {"'day' d, MMMM yyyy", "'day' d, MM yyyy", "day 5, 03 2026"}, // its d and y are no fields
        {"yyyy'年'M'月'd'日'", "yyyy'年'M'月'd'日'", "2026年3月5日"},
        {"dd''MMMM", "dd''MM", "05'03"}, // two quotes are one, not quoted text
        {"dd.MM 'yy", "dd.MM 'yy", "05.03 yy"}, // a quote left open runs to the end
    };
    for (const Case& c : cases) {
        const std::string narrowed = platform::NarrowDatePattern(c.pattern);
        EXPECT_EQ(narrowed, c.narrowed) << c.pattern;
        EXPECT_EQ(keys::FormatShortDate({2026, 3, 5}, narrowed), c.text) << c.pattern;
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
