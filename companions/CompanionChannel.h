#pragma once
// The link message shared with the suite's other programs (companions): who
// has announced itself, telling every window that a receiver is connected,
// passing key presses on while the window is hidden, and starting the
// companion Vaskolin.
//
// Link message "ZUV - Zuvorant 2006/01 (KVR)", wParam / lParam:
//   id   / 3001   a companion announces itself
//   id   / 3002   a companion leaves
//   3003 / 3003   to every top-level window: a receiver is connected
//   handset / key code (sign-extended), to one companion: a key press
#include <cstdint>
#include <memory>
#include <string>

#include "companions/CompanionList.h"
#include "platform/Clock.h"
#include "platform/CompanionMessaging.h"
#include "platform/Shell.h"

namespace companions {

class CompanionChannel {
public:
    static constexpr unsigned kLaunchWaitMs = 2000;

    // exeDir: the program's own folder, ending in a separator.
    CompanionChannel(platform::CompanionMessaging& messaging, platform::Shell& shell, platform::Clock& clock,
                     std::string exeDir);
    ~CompanionChannel();
    CompanionChannel(const CompanionChannel&) = delete;
    CompanionChannel& operator=(const CompanionChannel&) = delete;

    // Registers the message and starts listening. Throws when that fails.
    void Open();
    // A message taken from the program's queue; anything but the link
    // message is ignored, and nothing is ever marked as handled.
    void OnAppMessage(platform::MessageId message, std::uint32_t wParam, std::int32_t lParam);

    // Companions announce themselves again when a receiver is connected.
    void ForgetCompanions() { companions_.Clear(); }
    void BroadcastReceiverConnected();
    // To "Vaskolin", else "Drelmox"; nowhere when neither window exists.
    void Forward(std::uint16_t handset, char keyCode);
    // Starts Vaskolin.exe "/0" from the program's folder and, 2 s later,
    // brings its window to the front. While one launch waits, another
    // starts nothing: a burst of presses starts one companion.
    void LaunchCompanion();
    bool LaunchPending() const { return launchWait_->Active(); }

    const CompanionList& Companions() const { return companions_; }
    platform::MessageId LinkMessage() const { return linkMessage_; }

private:
    void BringCompanionToFront();

    platform::CompanionMessaging& messaging_;
    platform::Shell& shell_;
    std::string exeDir_;
    platform::MessageId linkMessage_ = 0;
    CompanionList companions_;
    std::unique_ptr<platform::OneShotTimer> launchWait_;
};

} // namespace companions
