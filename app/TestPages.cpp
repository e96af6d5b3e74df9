// The Lab Test grid, the event log's Reset, the window size for the grid, and
// the serial-port listing of the Test page.
#include "app/IntegerText.h"
#include "app/MainUnit.h"
#include "companions/SuiteKey.h"

namespace {
constexpr int kFormHeight = 442;
constexpr int kNarrowWidth = 324;
constexpr int kGridWidth = 1024; // shows the 633-pixel grid whole
constexpr int kMaxListedPort = 255;
} // namespace

void TMainForm::ResetGrid()
{
    for (int n = 1; n <= kCells; ++n) {
        ui_.CellLabel[n]->SetCaption(std::to_string(n) + "/0");
        ui_.CellLabel[n]->SetTag(0);
        ui_.CellShape[n]->SetBrushColor(platform::ui::colors::InfoBk);
    }
}

void TMainForm::Button6Click()
{
    ui_.Memo2->Clear();
    ResetGrid();
}

void TMainForm::CheckBox1Click() { form_->SetSize(ui_.CheckBox1->Checked() ? kGridWidth : kNarrowWidth, kFormHeight); }

void TMainForm::ButtonTestClick() { ListSerialPorts(); }

void TMainForm::ListSerialPorts()
{
    s_.pump.ProcessMessages();
    const auto key = s_.registry.OpenKey(platform::RegRoot::LocalMachine, "\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
    if (!key) {
        for (int n = 1; n <= kMaxListedPort; ++n)
            ui_.Memo2->InsertLineAtTop("Loop COM" + std::to_string(n));
        return;
    }
    for (const std::string& name : key->ValueNames()) {
        s_.pump.ProcessMessages();
        ui_.Memo2->InsertLineAtTop("1092 Serial Com: " + name);
        if (name.find("Device\\") == std::string::npos)
            continue;
        // "COM3": the up to three characters after the first three.
        const std::string text = companions::ReadRegistryString(*key, name);
        const int number = ParseInteger(text.size() > 3 ? text.substr(3, 3) : std::string()).value_or(0);
        if (number >= 1 && number <= kMaxListedPort)
            ui_.Memo2->InsertLineAtTop("COM" + std::to_string(number));
    }
}

void TMainForm::ToggleHiddenPage(int index)
{
    auto& pages = *ui_.PageControl1;
    const bool show = !pages.TabVisible(index);
    // Asked before the tab goes: a toolkit may turn to a neighbouring page
    // by itself when the shown page's tab is hidden.
    const bool wasShown = pages.CurrentIndex() == index;
    pages.SetTabVisible(index, show);
    if (show)
        pages.SetCurrentIndex(index);
    else if (wasShown)
        pages.SetCurrentIndex(0);
}
