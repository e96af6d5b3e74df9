/*
 * Doubles backslashes and spells line breaks and tabs as two characters, so the text stays on one
 * line and can be unescaped without ambiguity.
 */
#include "platform/common/DialogRecord.h"

namespace platform {

std::string EscapeLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace platform
