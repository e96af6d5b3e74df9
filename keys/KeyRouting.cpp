// Each key press is shown while the window is in view, and passed on to a
// companion while it is not.
#include "app/MainUnit.h"
#include "keys/Keypad.h"

namespace {
constexpr char kF2 = 'E';
} // namespace

void TMainForm::HandleKeyEvent(std::uint16_t handset, char keyCode)
{
    if (form_->IsVisibleToUser()) {
        ui_.Edit[6]->SetText(keys::CaptionForKeyCode(keyCode));
        if (handset >= 1 && handset <= kCells) {
            auto& label = *ui_.CellLabel[handset];
            ui_.CellShape[handset]->SetBrushColor(platform::ui::colors::Yellow);
            label.SetTag(label.Tag() + 1);
            label.SetCaption(std::to_string(handset) + "/" + std::to_string(label.Tag()));
        }
        return;
    }
    // Handset 0's F2 asks for the companion to be started when none is there.
    if (handset == 0 && keyCode == kF2 && companions_.Count() == 0) {
        LaunchVaskolin();
        return;
    }
    ForwardKeyEvent(handset, keyCode);
}
