// The four setting buttons. Their acknowledgements come back through the
// link, which shows them on the status line.
#include "app/IntegerText.h"
#include "app/MainUnit.h"

namespace {
constexpr unsigned kStepWaitMs = 200;
} // namespace

std::int32_t TMainForm::ReadInteger(const platform::ui::Edit& edit) const { return StrToInt(edit.Text()); }

void TMainForm::Button1Click() { link_->Send(settool::link::SetHostChannelFrame(ReadInteger(*ui_.Edit[1]))); }

void TMainForm::Button2Click() { link_->Send(settool::link::SetHostBankFrame(ReadInteger(*ui_.Edit[2]))); }

void TMainForm::Button3Click() { link_->Send(settool::link::SetHandsetChannelFrame(ReadInteger(*ui_.Edit[3]))); }

void TMainForm::Button4Click()
{
    // Every field is read before the first frame: a typo must not leave the
    // host on channel 0 and bank 0, where the room's handsets no longer reach
    // it. Read in the order the sequence uses them (bank, ID, then channel),
    // so the box names the field it always named.
    const std::int32_t bank = ReadInteger(*ui_.Edit[4]);
    const std::int32_t id = ReadInteger(*ui_.Edit[5]);
    const std::int32_t channel = ReadInteger(*ui_.Edit[3]);

    // The host moves to channel 0 and bank 0, where an unprogrammed handset
    // listens, programs it, then follows it to the channel and bank entered.
    ui_.Edit[1]->SetText("0");
    link_->Send(settool::link::SetHostChannelFrame(0));
    s_.clock.Sleep(kStepWaitMs);
    ui_.Edit[2]->SetText("0");
    link_->Send(settool::link::SetHostBankFrame(0));
    s_.clock.Sleep(kStepWaitMs);
    ui_.Edit[2]->SetText(ui_.Edit[4]->Text());
    ui_.Edit[1]->SetText(ui_.Edit[3]->Text());
    link_->Send(settool::link::SetHandsetBankIdFrame(bank, id));
    s_.clock.Sleep(kStepWaitMs);
    link_->Send(settool::link::SetHostChannelFrame(channel));
    s_.clock.Sleep(kStepWaitMs);
    link_->Send(settool::link::SetHostBankFrame(bank));
}
