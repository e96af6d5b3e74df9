#include "app/MainUnit.h"

#include "companions/SuiteKey.h"
#include "keys/DateTimeText.h"
#include "keys/Keypad.h"

using platform::ui::colors::Green;
using platform::ui::colors::Red;

namespace {
// The hidden pages of PageControl1, and the keys that show or hide their tabs.
constexpr int kTestPage = 3;
constexpr int kLabTestPage = 4;
// What the notification icon is called, and the state it adds.
constexpr const char* kTrayTitle = "RF Host/Handset Setting";
constexpr const char* kTrayDash = " \xE2\x80\x94 "; // an em dash in UTF-8
} // namespace

TMainForm::TMainForm(platform::Services& services) : s_(services)
{
    CreateControls();

    ui_.Label7->SetVisible(true);
    ui_.Edit[4]->SetVisible(true);
    ui_.Button4->SetCaption("Set HS BANK/ID");
    ui_.Edit[2]->SetVisible(true);
    ui_.Button2->SetVisible(true);

    const auto slash = s_.exePath.find_last_of("/\\");
    ExeDir = slash == std::string::npos ? std::string() : s_.exePath.substr(0, slash + 1);

    channel_ = std::make_unique<companions::CompanionChannel>(s_.messaging, s_.shell, s_.clock, ExeDir);
    link_ =
        std::make_unique<settool::link::ReceiverLink>(s_.comm, s_.clock, static_cast<settool::link::LinkView&>(*this),
                                                      static_cast<settool::link::LinkClient&>(*this));
    WireEvents();

    if (!StartupInit())
        showOnStart_ = false;

    ui_.TimerStart->SetEnabled(true);
}

TMainForm::~TMainForm()
{
    // The watcher outlives the window. The link and the channel go next
    // (members in reverse order), unhooking themselves from the port and the
    // messaging before the controls go.
    s_.ports.SetOnPortAppeared({});
}

void TMainForm::WireEvents()
{
    ui_.TimerStart->OnTimer = [this] { TimerStartTimer(); };
    s_.ports.SetOnPortAppeared([this](int comNumber) { link_->OnPortAppeared(comNumber); });
    form_->OnCloseQuery = [this] { return FormCloseQuery(); };
    ui_.Button1->OnClick = [this] { Button1Click(); };
    ui_.Button2->OnClick = [this] { Button2Click(); };
    ui_.Button3->OnClick = [this] { Button3Click(); };
    ui_.Button4->OnClick = [this] { Button4Click(); };
    ui_.Button5->OnClick = [this] { Button5Click(); };
    ui_.Button6->OnClick = [this] { Button6Click(); };
    ui_.ButtonTest->OnClick = [this] { ButtonTestClick(); };
    ui_.CheckBox1->OnClick = [this] { CheckBox1Click(); };

    // Enter in an entry field presses the button beside it. The field keeps
    // the focus with its text selected, so that a run of handsets is
    // programmed with the next ID typed over the last and Enter, and a typo
    // is typed over after its error box. Selected first: the press may end
    // in that box.
    const auto enterPresses = [](platform::ui::Edit& field, platform::ui::Button& button) {
        field.OnEnter = [&field, &button] {
            field.SelectAll();
            if (button.OnClick)
                button.OnClick();
        };
    };
    enterPresses(*ui_.Edit[4], *ui_.Button4);
    enterPresses(*ui_.Edit[5], *ui_.Button4);
    enterPresses(*ui_.Edit[3], *ui_.Button3);
    enterPresses(*ui_.Edit[1], *ui_.Button1);
    enterPresses(*ui_.Edit[2], *ui_.Button2);

    form_->AddShortcut("Ctrl+Shift+L", [this] { ToggleHiddenPage(kLabTestPage); });
    form_->AddShortcut("Ctrl+Shift+T", [this] { ToggleHiddenPage(kTestPage); });
    form_->InstallTrayToggle(kTrayTitle, [this] { Button5Click(); });
    ShowTrayState(false);
}

bool TMainForm::StartupInit()
{
    try {
        channel_->Open();
        const auto key = s_.registry.CreateKey(platform::RegRoot::CurrentUser, companions::kSuiteKeyPath);
        // A key that could not be had counts as not opened (the store has
        // said why): nothing to read, the shipped answer mix stays.
        if (key) {
            (void)companions::ReadRegistryString(*key, "COM1");
            link_->SetAnswerMix(companions::ReadAnswerMix(*key));
        }
        return true;
    } catch (const std::exception& e) {
        s_.dialogs.ShowMessage(e.what());
        return false;
    }
}

void TMainForm::TimerStartTimer()
{
    ui_.TimerStart->SetEnabled(false);
    Button5Click();
}

void TMainForm::Button5Click() { link_->ReConnect(); }

bool TMainForm::FormCloseQuery() { return link_->RequestClose(); }

// --- what the link reports ---

void TMainForm::ShowConnection(const std::string& text) { ui_.Label1->SetCaption(text); }

void TMainForm::ShowLamp(bool connected)
{
    ui_.Shape1->SetBrushColor(connected ? Green : Red);
    ui_.Shape1->SetAccessibleName(connected ? kLampConnected : kLampDisconnected);
    ShowTrayState(connected);
    if (connected)
        PutBackStatus();
}

void TMainForm::ShowTrayState(bool connected)
{
    // The lamp is what says connected; the port is the one the link holds.
    const std::string state =
        connected ? "connected on COM" + std::to_string(link_->Port()) : std::string("not connected");
    form_->SetTrayState(connected, kTrayTitle + std::string(kTrayDash) + state);
}

void TMainForm::ShowHostChannel(std::uint8_t channel)
{
    const std::string text = std::to_string(channel);
    ui_.Edit[7]->SetText(text);
    ui_.Edit[1]->SetText(text);
}

void TMainForm::ShowHostBank(std::uint16_t bank) { ui_.Edit[8]->SetText(std::to_string(bank)); }

void TMainForm::ShowStatus(const std::string& text)
{
    // An acknowledgement takes the line: the reason it held is no longer shown.
    if (statusUnderReason_)
        ui_.Label2->SetDescription("");
    statusUnderReason_.reset();
    ui_.Label2->SetCaption(text);
}

void TMainForm::ReceiverNotFound(const std::string& why, const std::string& inFull)
{
    PutBackStatus();
    s_.dialogs.MessageBox("Receiver not found", platform::BoxIcon::Error);
    // Standard error is where the reason went so far, and nobody who starts
    // the tool from the menu sees it; the box stays as it always was.
    if (why.empty())
        return;
    statusUnderReason_ = ui_.Label2->Caption();
    ui_.Label2->SetCaption("  " + why);
    // The status line has room for a few words; the rest is one hover or
    // one screen-reader query away.
    ui_.Label2->SetDescription(inFull);
}

void TMainForm::PutBackStatus()
{
    // The reason is stale once a receiver is found or a later scan ends.
    if (statusUnderReason_) {
        ui_.Label2->SetCaption(*statusUnderReason_);
        ui_.Label2->SetDescription("");
    }
    statusUnderReason_.reset();
}

void TMainForm::PortStepStarting() { channel_->ForgetCompanions(); }

void TMainForm::ReceiverConnected() { channel_->BroadcastReceiverConnected(); }

void TMainForm::ReadyToClose() { form_->Close(); }

void TMainForm::KeyRecordsArrived(const settool::link::KeyRecords& records)
{
    // Nothing is drawn while a handler runs, so a chunk's log lines go in
    // together and the Handset Status fields are set once, to the last
    // record: the window ends up as if each record had been handled in turn,
    // at a fraction of the cost for a chunk of 170.
    const std::size_t count = records.Count();
    std::vector<std::string> lines(count);
    keys::KeyPress press;
    for (std::size_t i = 0; i < count; ++i) {
        press = keys::DecodeKeyRecord(records.Record(i));
        lines[count - 1 - i] = keys::LogLine(press, keys::DefaultDateTimeText(s_.clock.LocalNow(), s_.locale));
        switch (keys::RouteKeyPress(form_->IsVisibleToUser(), press.handset, press.keyCode,
                                    channel_->Companions().Count())) {
        case keys::Route::Show: ShowKeyPress(press); break;
        case keys::Route::Forward: channel_->Forward(press.handset, press.keyCode); break;
        case keys::Route::Launch: channel_->LaunchCompanion(); break;
        }
    }
    ui_.Memo2->InsertLinesAtTop(lines);
    ui_.Edit[9]->SetText(std::to_string(press.bank));
    ui_.Edit[10]->SetText(std::to_string(press.handset));
}

void TMainForm::ShowKeyPress(const keys::KeyPress& press)
{
    ui_.Edit[6]->SetText(keys::CaptionForKeyCode(press.keyCode));
    if (!keys::HasCell(press.handset))
        return;
    auto& label = *ui_.CellLabel[press.handset];
    ui_.CellShape[press.handset]->SetBrushColor(platform::ui::colors::Yellow);
    label.SetTag(label.Tag() + 1);
    label.SetCaption(std::to_string(press.handset) + "/" + std::to_string(label.Tag()));
}
