// Finding the receiver: ReConnect, the scan of COM1 to COM24, and letting go
// of the receiver when the program closes or the line goes away.
#include "app/MainUnit.h"

namespace {

constexpr unsigned kReleaseGapMs = 200;
constexpr unsigned kSettleMs = 200;
constexpr int kPollRounds = 500;

// Counts nested scans, so that a scan knows when it is running inside another
// handler's event run.
struct ScanGuard {
    explicit ScanGuard(int& depth) : depth_(depth) { ++depth_; }
    ~ScanGuard() { --depth_; }
    int& depth_;
};

} // namespace

void TMainForm::TimerStartTimer()
{
    ui_.TimerStart->SetEnabled(false);
    Button5Click();
}

void TMainForm::ReleaseReceiver()
{
    Send(wire::ReleaseFrame());
    s_.clock.Sleep(kReleaseGapMs);
    Send(wire::ReleaseFrame());
    s_.comm.StopComm();
}

void TMainForm::Button5Click()
{
    // A second scan inside the first would leave the outer one probing a port
    // the inner one has already closed.
    if (Scanning() || closing_)
        return;
    ReleaseReceiver();
    s_.clock.Sleep(kSettleMs);
    AwaitingReply = false;
    Connected = false;
    // The lamp must not keep claiming a connection that was just let go.
    ui_.Shape1->SetBrushColor(platform::ui::colors::Red);
    ScanForReceiver();
    if (closeRequested_)
        form_->Close();
}

void TMainForm::PortStep()
{
    // Companions announce themselves again when a receiver is connected.
    companions_.Clear();
}

void TMainForm::ScanForReceiver()
{
    ScanGuard guard(scanDepth_);
    Connected = false;
    AwaitingReply = false;
    s_.pump.ProcessMessages();

    for (int n = kFirstPort; n <= kLastPort; ++n) {
        if (Connected || closeRequested_)
            return;
        try {
            AwaitingReply = false;
            PortStep();
            s_.comm.StopComm();
            s_.comm.SetCommName("\\\\.\\COM" + std::to_string(n));
            AwaitingReply = true;
            ui_.Label1->SetCaption("Connect.." + s_.comm.CommName());
            s_.comm.StartComm();
            s_.clock.Sleep(kSettleMs);
            s_.pump.ProcessMessages();
            if (closeRequested_)
                return;
            Send(wire::kProbeFrame);

            int counter = 0;
            while (AwaitingReply && !Connected) {
                s_.clock.Sleep(1);
                s_.pump.ProcessMessages();
                ++counter;
                if (Connected || closeRequested_)
                    return;
                if (counter >= kPollRounds) {
                    AwaitingReply = false;
                    ui_.Label1->SetCaption("Disconnect");
                    break;
                }
                s_.pump.ProcessMessages();
                s_.pump.ProcessMessages();
            }
        } catch (const std::exception&) {
            AwaitingReply = false;
            ui_.Label1->SetCaption("Disconnect");
            Connected = false;
        }
    }

    if (Connected || closeRequested_)
        return;
    s_.dialogs.MessageBox("Receiver not found", platform::BoxIcon::Error);
}

bool TMainForm::FormCloseQuery()
{
    if (Scanning()) {
        // The scan returns at its next check; ReConnect then closes the window.
        closeRequested_ = true;
        return false;
    }
    FormClose();
    return true;
}

void TMainForm::FormClose()
{
    if (closing_)
        return;
    closing_ = true;
    ReleaseReceiver();
}

void TMainForm::Comm1PortLost()
{
    AwaitingReply = false;
    Connected = false;
    ShowDisconnected("Disconnect");
}
