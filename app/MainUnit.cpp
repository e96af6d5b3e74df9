#include "app/MainUnit.h"

#include "link/Frames.h"

using platform::ui::colors::Green;
using platform::ui::colors::Red;

namespace {
// The hidden pages of PageControl1, and the keys that show or hide their tabs.
constexpr int kTestPage = 3;
constexpr int kLabTestPage = 4;
} // namespace

TMainForm::TMainForm(platform::Services& services) : s_(services)
{
    CreateControls();
    WireEvents();

    ui_.Label7->SetVisible(true);
    ui_.Edit[4]->SetVisible(true);
    ui_.Button4->SetCaption("Set HS BANK/ID");
    ui_.Edit[2]->SetVisible(true);
    ui_.Button2->SetVisible(true);

    const auto slash = s_.exePath.find_last_of("/\\");
    ExeDir = slash == std::string::npos ? std::string() : s_.exePath.substr(0, slash + 1);

    if (!StartupInit())
        showOnStart_ = false;

    AwaitingReply = false;
    Connected = false;
    ui_.TimerStart->SetEnabled(true);
}

TMainForm::~TMainForm()
{
    // The port may outlive the window: nothing may call back into it.
    s_.comm.SetOnReceiveData({});
    s_.comm.SetOnPortLost({});
    s_.link.SetAppMessageHook({});
}

void TMainForm::WireEvents()
{
    s_.comm.SetCommName("COM2");
    s_.comm.SetOnReceiveData([this](const std::uint8_t* data, std::uint16_t length) { Comm1ReceiveData(data, length); });
    s_.comm.SetOnPortLost([this] { Comm1PortLost(); });

    ui_.TimerStart->OnTimer = [this] { TimerStartTimer(); };
    form_->OnCloseQuery = [this] { return FormCloseQuery(); };
    ui_.Button1->OnClick = [this] { Button1Click(); };
    ui_.Button2->OnClick = [this] { Button2Click(); };
    ui_.Button3->OnClick = [this] { Button3Click(); };
    ui_.Button4->OnClick = [this] { Button4Click(); };
    ui_.Button5->OnClick = [this] { Button5Click(); };
    ui_.Button6->OnClick = [this] { Button6Click(); };
    ui_.ButtonTest->OnClick = [this] { ButtonTestClick(); };
    ui_.CheckBox1->OnClick = [this] { CheckBox1Click(); };

    form_->AddShortcut("Ctrl+Shift+L", [this] { ToggleHiddenPage(kLabTestPage); });
    form_->AddShortcut("Ctrl+Shift+T", [this] { ToggleHiddenPage(kTestPage); });
    form_->InstallTrayToggle("RF Host/Handset Setting");
}

void TMainForm::Send(std::span<const std::uint8_t> frame)
{
    s_.comm.WriteCommData(frame.data(), static_cast<std::uint16_t>(frame.size()));
}

void TMainForm::ShowConnected()
{
    ui_.Shape1->SetBrushColor(Green);
    ui_.Label1->SetCaption("Connected");
}

void TMainForm::ShowDisconnected(const std::string& label)
{
    ui_.Shape1->SetBrushColor(Red);
    ui_.Label1->SetCaption(label);
}
