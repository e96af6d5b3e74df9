// The link message shared with the suite's other programs: who is there,
// telling everyone about a connected receiver, passing key presses on, and
// starting the companion.
#include "app/MainUnit.h"
#include "companions/SuiteKey.h"

namespace {

constexpr const char* kLinkMessageName = "ZUV - Zuvorant 2006/01 (KVR)";
constexpr std::int32_t kAnnounce = 3001;
constexpr std::int32_t kLeave = 3002;
constexpr std::uint32_t kReceiverConnected = 3003;
constexpr const char* kCompanionClass = "TApplication";
constexpr const char* kVaskolin = "Vaskolin";
constexpr const char* kDrelmox = "Drelmox";
constexpr unsigned kLaunchWaitMs = 2000;

} // namespace

bool TMainForm::StartupInit()
{
    try {
        companions_.Clear();
        linkMessage_ = s_.link.RegisterWindowMessage(kLinkMessageName);
        s_.link.SetAppMessageHook([this](platform::MessageId m, std::uint32_t w, std::int32_t l) { OnAppMessage(m, w, l); });
        const auto key = s_.registry.CreateKey(platform::RegRoot::CurrentUser, companions::kSuiteKeyPath);
        // A key that could not be had counts as not opened (the store has
        // said why): nothing to read, the shipped answer mix stays.
        if (key) {
            (void)companions::ReadRegistryString(*key, "COM1");
            answerMix_ = companions::ReadAnswerMix(*key);
        }
        return true;
    } catch (const std::exception& e) {
        s_.dialogs.ShowMessage(e.what());
        return false;
    }
}

void TMainForm::OnAppMessage(platform::MessageId message, std::uint32_t wParam, std::int32_t lParam)
{
    if (linkMessage_ == 0 || message != linkMessage_)
        return;
    if (lParam == kAnnounce)
        companions_.Announce(wParam);
    else if (lParam == kLeave)
        companions_.Leave(wParam);
}

void TMainForm::BroadcastReceiverConnected()
{
    s_.link.PostToAll(linkMessage_, kReceiverConnected, static_cast<std::int32_t>(kReceiverConnected));
}

void TMainForm::ForwardKeyEvent(std::uint16_t handset, char keyCode)
{
    const auto lParam = static_cast<std::int32_t>(static_cast<signed char>(keyCode));
    for (const char* title : {kVaskolin, kDrelmox}) {
        if (const auto window = s_.link.FindWindow(kCompanionClass, title)) {
            s_.link.PostMessage(window, linkMessage_, handset, lParam);
            return;
        }
    }
}

void TMainForm::LaunchVaskolin()
{
    if (!s_.shell.Execute(ExeDir + kVaskolin + ".exe", "/0"))
        return;
    s_.clock.Sleep(kLaunchWaitMs);
    if (const auto window = s_.link.FindWindow(kCompanionClass, kVaskolin))
        s_.link.SetForegroundWindow(window);
}
