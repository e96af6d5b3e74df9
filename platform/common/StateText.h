#pragma once
// The state text both window toolkits write for a test run: one line per form
// and per named item, "name<TAB>key=value...", values escaped to one line.
#include <string>
#include <vector>

#include "platform/Toolkit.h"

namespace platform::state_text {

// "#rrggbb", lower case.
std::string HexColor(ui::Color c);

// Appends "\tkey=value".
void Key(std::string& out, const char* key, const std::string& value);
void Key(std::string& out, const char* key, long long value);

// What the state text says of a control, read through the control's own
// interface; the toolkits' controls describe themselves with these.
void Describe(std::string& out, const ui::Label& label);
void Describe(std::string& out, const ui::Edit& edit);
void Describe(std::string& out, const ui::Memo& memo);
void Describe(std::string& out, const ui::Button& button);
void Describe(std::string& out, const ui::PageControl& pages);

// Forms in the order given; each form's items in its own order, those
// without a name left out. A form needs Name(), Describe(out) and Items().
template <class Form> std::string OfForms(const std::vector<Form*>& forms)
{
    std::string out;
    for (const Form* form : forms) {
        out += form->Name();
        form->Describe(out);
        out += '\n';
        for (const auto& item : form->Items()) {
            if (item->Name().empty())
                continue;
            out += item->Name();
            item->Describe(out);
            out += '\n';
        }
    }
    return out;
}

} // namespace platform::state_text
