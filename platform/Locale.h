#pragma once
// The pieces of the regional settings that the default date-time text uses.
#include <string>

namespace platform {

struct LocaleFormats {
    // Short date pattern in the usual letters: d, dd, M, MM, yy, yyyy; any
    // other character is literal (text in single quotes is literal too).
    std::string shortDatePattern = "dd/MM/yyyy";
    std::string timeSeparator = ":";
    bool twelveHour = false;
    bool hourLeadingZero = true;
    std::string amText = "AM";
    std::string pmText = "PM";
    bool amPmFirst = false; // "AM 9:05:00" rather than "9:05:00 AM"
};

} // namespace platform
