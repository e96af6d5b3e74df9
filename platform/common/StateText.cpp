/*
 * Turns a control's state into tab-separated key=value pairs appended to the caller's string. The
 * Describe overloads read the control and hand its values to Key, which escapes them so that an
 * item stays on one line.
 */
#include "platform/common/StateText.h"

#include <cstdio>

#include "platform/common/DialogRecord.h"

namespace platform::state_text {

std::string HexColor(ui::Color c)
{
    // Seven characters and the terminator fill this exactly while components stay within 0 to 255.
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

// A bool argument also lands on this overload and is written as 1 or 0.
void Key(std::string& out, const char* key, long long value) { Key(out, key, std::to_string(value)); }

void Describe(std::string& out, const ui::Label& label)
{
    Key(out, "text", label.Caption());
    Key(out, "visible", label.Visible());
    Key(out, "tag", label.Tag());
}

void Describe(std::string& out, const ui::Edit& edit)
{
    Key(out, "text", edit.Text());
    Key(out, "visible", edit.Visible());
}

void Describe(std::string& out, const ui::Memo& memo)
{
    Key(out, "visible", memo.Visible());
    Key(out, "lines", static_cast<long long>(memo.LineCount()));
    Key(out, "top", memo.Line(0));
}

void Describe(std::string& out, const ui::Button& button)
{
    Key(out, "text", button.Caption());
    Key(out, "visible", button.Visible());
}

void Describe(std::string& out, const ui::PageControl& pages)
{
    std::string mask;
    // One digit per page: three pages with the middle tab hidden give 101.
    for (int i = 0; i < pages.PageCount(); ++i)
        mask += pages.TabVisible(i) ? '1' : '0';
    Key(out, "visible", pages.Visible());
    Key(out, "tabs", mask);
    Key(out, "current", pages.CurrentIndex());
}

} // namespace platform::state_text
