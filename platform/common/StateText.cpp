#include "platform/common/StateText.h"

#include <cstdio>

#include "platform/common/DialogRecord.h"

namespace platform::state_text {

std::string HexColor(ui::Color c)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

void Key(std::string& out, const char* key, const std::string& value)
{
    out += '\t';
    out += key;
    out += '=';
    out += EscapeLine(value);
}

void Key(std::string& out, const char* key, long long value) { Key(out, key, std::to_string(value)); }

} // namespace platform::state_text
