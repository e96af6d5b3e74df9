/*
 * Open comes first: it registers the link message and installs the hook that hands queued messages
 * to OnAppMessage, which keeps the companion list up to date. Outgoing traffic reuses the same
 * message number, posted either to every window or to the first companion window found. Starting a
 * companion runs the program at once and leaves raising its window to a one-shot timer.
 */
#include "companions/CompanionChannel.h"

namespace companions {

namespace {

constexpr const char* kLinkMessageName = "ZUV - Zuvorant 2006/01 (KVR)";
constexpr std::int32_t kAnnounce = 3001;
constexpr std::int32_t kLeave = 3002;
constexpr std::uint32_t kReceiverConnected = 3003;
constexpr const char* kCompanionClass = "TApplication";
constexpr const char* kVaskolin = "Vaskolin";
constexpr const char* kDrelmox = "Drelmox";

} // namespace

CompanionChannel::CompanionChannel(platform::CompanionMessaging& messaging, platform::Shell& shell,
                                   platform::Clock& clock, std::string exeDir)
    : messaging_(messaging), shell_(shell), exeDir_(std::move(exeDir)),
      launchWait_(clock.CreateTimer([this] { BringCompanionToFront(); }))
{
}

// The hook's lambda holds this, so an empty hook takes its place before the members go away.
CompanionChannel::~CompanionChannel() { messaging_.SetAppMessageHook({}); }

void CompanionChannel::Open()
{
    companions_.Clear();
    linkMessage_ = messaging_.RegisterWindowMessage(kLinkMessageName);
    messaging_.SetAppMessageHook(
        [this](platform::MessageId m, std::uint32_t w, std::int32_t l) { OnAppMessage(m, w, l); });
}

void CompanionChannel::OnAppMessage(platform::MessageId message, std::uint32_t wParam, std::int32_t lParam)
{
    // Before Open the number is still 0; the first test keeps a message numbered 0 from matching
    // it.
    if (linkMessage_ == 0 || message != linkMessage_)
        return;
    if (lParam == kAnnounce)
        companions_.Announce(wParam);
    else if (lParam == kLeave)
        companions_.Leave(wParam);
}

void CompanionChannel::BroadcastReceiverConnected()
{
    messaging_.PostToAll(linkMessage_, kReceiverConnected, static_cast<std::int32_t>(kReceiverConnected));
}

void CompanionChannel::Forward(std::uint16_t handset, char keyCode)
{
    // Going through signed char fixes the sign extension whatever the signedness of plain char:
    // 0x80 goes out as -128, 'E' as 69.
    const auto lParam = static_cast<std::int32_t>(static_cast<signed char>(keyCode));
    for (const char* title : {kVaskolin, kDrelmox}) {
        if (const auto window = messaging_.FindWindow(kCompanionClass, title)) {
            messaging_.PostMessage(window, linkMessage_, handset, lParam);
            return;
        }
    }
}

void CompanionChannel::LaunchCompanion()
{
    // The running timer is the only record of a launch. A failed Execute never starts it, so the
    // next call tries again.
    if (LaunchPending())
        return;
    if (!shell_.Execute(exeDir_ + kVaskolin + ".exe", "/0"))
        return;
    // The window keeps handling events meanwhile, so the companion's
    // announcement is taken as it arrives.
    launchWait_->Start(kLaunchWaitMs);
}

void CompanionChannel::BringCompanionToFront()
{
    // Looked up only when the timer fires; if the window is not there by then, nothing is raised
    // and no retry follows.
    if (const auto window = messaging_.FindWindow(kCompanionClass, kVaskolin))
        messaging_.SetForegroundWindow(window);
}

} // namespace companions
