/*
 * Turns a C library date format into pattern letters, and narrows such a pattern to numeric
 * fields. Both are single left-to-right scans that build a new string. DatePatternFromStrftime
 * quotes literal letters, so that NarrowDatePattern copies them instead of reading them as fields.
 */
#include "platform/common/DatePattern.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::string NarrowDatePattern(const std::string& p)
{
    std::string out;
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        // A quoted stretch is copied with its quotes. If the closing quote is missing, the copy
        // stops at the end of the pattern and i = j + 1 ends the loop.
        if (c == '\'') {
            std::size_t j = i + 1;
            while (j < p.size() && p[j] != '\'')
                ++j;
            out.append(p, i, std::min(j + 1, p.size()) - i);
            i = j + 1;
            continue;
        }
        std::size_t run = 1;
        while (i + run < p.size() && p[i + run] == c)
            ++run;
        switch (c) {
        // In "dddd, d.M.yy" the first run adds nothing, which leaves ", d.M.yy"; the trimming
        // below makes it "d.M.yy".
        case 'd': out += run == 1 ? "d" : run == 2 ? "dd" : ""; break; // day names dropped
        case 'M': out += run == 1 ? "M" : "MM"; break; // month names made numeric
        case 'y': out += run <= 2 ? "yy" : "yyyy"; break;
        case 'g': break; // era
        default: out.append(run, c);
        }
        i += run;
    }
    // A dropped day name leaves its separator behind ("dddd, d.M.yy").
    while (!out.empty() && !std::isalpha(static_cast<unsigned char>(out.front())) && out.front() != '\'')
        out.erase(out.begin());
    // Only spaces and commas go at this end, so the last dot of "d.M.yyyy." stays.
    while (!out.empty() && (out.back() == ' ' || out.back() == ','))
        out.pop_back();
    return out;
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

std::string DatePatternFromStrftime(std::string_view f)
{
    std::string out;
    std::string letters; // the format's own letters, quoted when the run ends
    // Runs before anything else is written, to keep the order: "%d de %B" becomes "dd 'de' MMMM".
    const auto flushLetters = [&] {
        if (!letters.empty())
            out += '\'' + letters + '\'';
        letters.clear();
    };
    const auto field = [&](const std::string& s) {
        flushLetters();
        out += s;
    };
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c != '%') {
            if (IsAsciiLetter(c)) {
                letters += c;
                continue;
            }
            flushLetters();
            // A quote in the text is doubled, since a single one would open a quoted stretch.
            out += c == '\'' ? std::string("''") : std::string(1, c);
            continue;
        }
        // %[flags][width][E|O]conversion
        std::size_t j = i + 1;
        bool unpadded = false;
        while (j < f.size() &&
               (f[j] == '-' || f[j] == '_' || f[j] == '0' || f[j] == '^' || f[j] == '#' || f[j] == '+')) {
            unpadded = unpadded || f[j] == '-' || f[j] == '_';
            ++j;
        }
        while (j < f.size() && f[j] >= '0' && f[j] <= '9')
            ++j;
        if (j < f.size() && (f[j] == 'E' || f[j] == 'O'))
            ++j;
        if (j >= f.size()) { // a lone '%' at the end is text
            flushLetters();
            out.append(f.substr(i));
            break;
        }
        // Leaves i on the conversion letter; the loop's own ++i steps past it.
        i = j;
        switch (f[j]) {
        case 'd': field(unpadded ? "d" : "dd"); break;
        case 'e': field("d"); break;
        case 'm': field(unpadded ? "M" : "MM"); break;
        case 'y': field("yy"); break;
        case 'Y': field("yyyy"); break;
        case 'b':
        case 'h': field("MMM"); break;
        case 'B': field("MMMM"); break;
        case 'a': field("ddd"); break;
        case 'A': field("dddd"); break;
        case 'D': field("MM/dd/yy"); break;
        case 'F': field("yyyy-MM-dd"); break;
        case 'n':
        case 't': field(" "); break;
        case '%': field("%"); break;
        // Adds nothing and does not flush, so letters on both sides share one quoted run: "a%Hb"
        // gives 'ab'.
        default: break;
        }
    }
    flushLetters();
    return out;
}

bool IsCLocaleName(std::string_view name)
{
    if (name.empty() || name == "C" || name == "POSIX")
        return true;
    // A bare "C." is too short to count; something must follow the separator.
    return name.size() > 2 && name[0] == 'C' && (name[1] == '.' || name[1] == '@');
}

} // namespace platform
