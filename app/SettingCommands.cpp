// The four setting buttons and the receiver's acknowledgements of them.
#include "app/IntegerText.h"
#include "app/MainUnit.h"

namespace {
constexpr unsigned kStepWaitMs = 200;
} // namespace

std::int32_t TMainForm::ReadInteger(const platform::ui::Edit& edit) const
{
    return StrToInt(edit.Text());
}

void TMainForm::Button1Click()
{
    Send(wire::SetHostChannelFrame(ReadInteger(*ui_.Edit[1])));
}

void TMainForm::Button2Click()
{
    Send(wire::SetHostBankFrame(ReadInteger(*ui_.Edit[2])));
}

void TMainForm::Button3Click()
{
    Send(wire::SetHandsetChannelFrame(ReadInteger(*ui_.Edit[3])));
}

void TMainForm::Button4Click()
{
    // The host moves to channel 0 and bank 0, where an unprogrammed handset
    // listens, programs it, then follows it to the channel and bank entered.
    ui_.Edit[1]->SetText("0");
    Button1Click();
    s_.clock.Sleep(kStepWaitMs);
    ui_.Edit[2]->SetText("0");
    Button2Click();
    s_.clock.Sleep(kStepWaitMs);
    ui_.Edit[2]->SetText(ui_.Edit[4]->Text());
    ui_.Edit[1]->SetText(ui_.Edit[3]->Text());
    const std::int32_t bank = ReadInteger(*ui_.Edit[4]);
    const std::int32_t id = ReadInteger(*ui_.Edit[5]);
    Send(wire::SetHandsetBankIdFrame(bank, id));
    s_.clock.Sleep(kStepWaitMs);
    Button1Click();
    s_.clock.Sleep(kStepWaitMs);
    Button2Click();
}

void TMainForm::HostBankAck(const wire::ChunkReader& chunk)
{
    const std::string bank = std::to_string(*chunk.Word(3));
    ui_.Label2->SetCaption("  Set Host Bank: " + bank);
    ui_.Edit[8]->SetText(bank);
}

void TMainForm::HostChannelAck(const wire::ChunkReader& chunk)
{
    const std::string channel = std::to_string(*chunk.Byte(3));
    ui_.Label2->SetCaption("  Set Host Channel: " + channel);
    ui_.Edit[7]->SetText(channel);
    ui_.Edit[1]->SetText(channel);
}

void TMainForm::HandsetChannelAck(const wire::ChunkReader&)
{
    ui_.Label2->SetCaption("  Success for setting Handset Channel");
}

void TMainForm::HandsetBankIdAck(const wire::ChunkReader&)
{
    ui_.Label2->SetCaption("  Success for setting Handset Bank");
}
