#pragma once
// The platform's default date-time text: the regional short date, then,
// unless the time is exactly midnight to the second, one blank and the time.
#include <string>

#include "platform/Clock.h"
#include "platform/Locale.h"

namespace keys {

std::string FormatShortDate(const platform::LocalDateTime& t, const std::string& pattern);
std::string FormatTime(const platform::LocalDateTime& t, const platform::LocaleFormats& locale);
std::string DefaultDateTimeText(const platform::LocalDateTime& t, const platform::LocaleFormats& locale);

} // namespace keys
