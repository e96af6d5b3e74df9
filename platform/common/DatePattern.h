#pragma once
// The regional short date pattern, narrowed to what the log line writes: day
// and month as numbers, a two- or four-digit year, quoted text kept. Day
// names and eras are dropped with the separators they leave behind; month
// names become numbers.
#include <string>
#include <string_view>

namespace platform {

std::string NarrowDatePattern(const std::string& pattern);

// A C library date format ("%m/%d/%y", as nl_langinfo(D_FMT) gives it) in the
// pattern letters above, before narrowing: %d dd, %e d, %m MM, %y yy, %Y yyyy,
// %b MMM, %B MMMM, %a ddd, %A dddd, %D and %F spelt out, %% a percent sign;
// the "-" and "_" flags drop the leading zero. Letters of the format's own
// text are quoted so they stay text. Conversions that say nothing about the
// date (hours, week numbers) are left out.
std::string DatePatternFromStrftime(std::string_view format);

// Whether a locale name as LC_ALL, LC_TIME or LANG holds it names the C
// library's own locale: unset or empty, "C", "POSIX", or "C" with a codeset
// ("C.UTF-8").
bool IsCLocaleName(std::string_view name);

} // namespace platform
