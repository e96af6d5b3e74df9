#include "platform/common/DatePattern.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::string NarrowDatePattern(const std::string& p)
{
    std::string out;
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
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
        case 'd': out += run == 1 ? "d" : run == 2 ? "dd" : ""; break; // day names dropped
        case 'M': out += run == 1 ? "M" : "MM"; break;                 // month names made numeric
        case 'y': out += run <= 2 ? "yy" : "yyyy"; break;
        case 'g': break;                                               // era
        default: out.append(run, c);
        }
        i += run;
    }
    // A dropped day name leaves its separator behind ("dddd, d.M.yy").
    while (!out.empty() && !std::isalpha(static_cast<unsigned char>(out.front())) && out.front() != '\'')
        out.erase(out.begin());
    while (!out.empty() && (out.back() == ' ' || out.back() == ','))
        out.pop_back();
    return out;
}

} // namespace platform
