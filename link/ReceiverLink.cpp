#include "link/ReceiverLink.h"

#include <exception>
#include <type_traits>

#include "platform/Errors.h"

namespace wire {

namespace {

std::string PortName(int n) { return "\\\\.\\COM" + std::to_string(n); }

} // namespace

ReceiverLink::ReceiverLink(platform::SerialPort& comm, platform::Clock& clock, LinkView& view, LinkClient& client)
    : comm_(comm), clock_(clock), view_(view), client_(client), timer_(clock.CreateTimer([this] { OnTimer(); }))
{
    comm_.SetCommName("COM2");
    comm_.SetOnReceiveData([this](const std::uint8_t* data, std::uint16_t length) { OnChunk({data, length}); });
    comm_.SetOnPortLost([this] { OnPortLost(); });
}

ReceiverLink::~ReceiverLink()
{
    // The port outlives the link: nothing may call back into it.
    comm_.SetOnReceiveData({});
    comm_.SetOnPortLost({});
}

void ReceiverLink::Send(std::span<const std::uint8_t> frame)
{
    comm_.WriteCommData(frame.data(), static_cast<std::uint16_t>(frame.size()));
}

void ReceiverLink::StartWait(Wait wait, unsigned ms)
{
    wait_ = wait;
    deadline_ = clock_.NowMs() + ms;
    timer_->Start(ms);
}

bool ReceiverLink::KeepDeadline()
{
    // A timer's tick waits its turn behind the chunks already queued; a
    // device that streams keeps that queue full, and a poll or a release gap
    // would last as long as the stream. Every chunk looks at the clock.
    if (wait_ == Wait::None || clock_.NowMs() <= deadline_)
        return true;
    const std::uint64_t epoch = portEpoch_;
    timer_->Stop();
    OnTimer();
    return portEpoch_ == epoch;
}

void ReceiverLink::StopComm()
{
    ++portEpoch_;
    comm_.StopComm();
}

void ReceiverLink::ReConnect()
{
    // The operator's scan takes over from the probes of ports that appeared.
    if (state_ == State::Scanning && scanKind_ == ScanKind::Appeared) {
        timer_->Stop();
        wait_ = Wait::None;
        appeared_.clear();
        state_ = State::Idle;
    }
    // A second scan inside the first would leave the first probing a port
    // the second has already closed; a release under way finishes first.
    if (state_ == State::Releasing || state_ == State::Scanning || state_ == State::Closing || state_ == State::Closed)
        return;
    state_ = State::Releasing;
    Send(ReleaseFrame());
    StartWait(Wait::ReleaseGap, kReleaseGapMs);
}

bool ReceiverLink::RequestClose()
{
    if (state_ == State::Closed)
        return true;
    if (state_ == State::Closing)
        return false;
    // Whatever was under way stops here (the close's wait replaces it): a
    // scan probes no further port.
    state_ = State::Closing;
    awaitingReply_ = false;
    Send(ReleaseFrame());
    StartWait(Wait::CloseGap, kReleaseGapMs);
    return false;
}

void ReceiverLink::OnTimer()
{
    const Wait wait = wait_;
    wait_ = Wait::None;
    switch (wait) {
    case Wait::None: return;
    case Wait::ReleaseGap:
        Send(ReleaseFrame());
        StopComm();
        port_ = 0;
        StartWait(Wait::ReleaseSettle, kSettleMs);
        return;
    case Wait::ReleaseSettle:
        awaitingReply_ = false;
        connected_ = false;
        // The lamp must not keep claiming a connection that was just let go.
        view_.ShowLamp(false);
        BeginScan();
        return;
    case Wait::Gather: StepToNextPort(); return;
    case Wait::Settle:
        // Sent even when a reply already arrived during the settle.
        Send(kProbeFrame);
        if (connected_) {
            EndScan();
            return;
        }
        StartWait(Wait::Poll, kPollMs);
        return;
    case Wait::Poll:
        awaitingReply_ = false;
        view_.ShowConnection("Disconnect");
        // A full scan leaves the port to the next step; a port probed on
        // its own is let go at once.
        if (scanKind_ == ScanKind::Appeared)
            StopComm();
        StepToNextPort();
        return;
    case Wait::CloseGap:
        Send(ReleaseFrame());
        StopComm();
        port_ = 0;
        state_ = State::Closed;
        client_.ReadyToClose();
        return;
    }
}

void ReceiverLink::OnPortAppeared(int comNumber)
{
    if (comNumber < kFirstPort || comNumber > kLastPort)
        return;
    if (state_ == State::Scanning && scanKind_ == ScanKind::Appeared) {
        if (comNumber != port_)
            appeared_.insert(comNumber);
        return;
    }
    // A connected receiver, a scan or a release under way: left alone.
    if (connected_ || (state_ != State::Idle && state_ != State::NotFound))
        return;
    appeared_.insert(comNumber);
    state_ = State::Scanning;
    scanKind_ = ScanKind::Appeared;
    port_ = 0;
    // Ports reported in the same turn are all known before the first probe.
    StartWait(Wait::Gather, 0);
}

void ReceiverLink::BeginScan()
{
    state_ = State::Scanning;
    scanKind_ = ScanKind::Full;
    appeared_.clear();
    whyNotFound_.clear();
    connected_ = false;
    awaitingReply_ = false;
    port_ = kFirstPort - 1;
    StepToNextPort();
}

bool ReceiverLink::TakeNextPort()
{
    if (scanKind_ == ScanKind::Full) {
        if (port_ >= kLastPort)
            return false;
        ++port_;
        return true;
    }
    if (appeared_.empty())
        return false;
    port_ = *appeared_.begin();
    appeared_.erase(appeared_.begin());
    return true;
}

void ReceiverLink::StepToNextPort()
{
    while (!connected_ && TakeNextPort()) {
        try {
            awaitingReply_ = false;
            // The companions are forgotten only by a scan someone asked for:
            // they announce themselves again on its 3003, which a probe of a
            // port that turns out silent never sends.
            if (scanKind_ == ScanKind::Full)
                client_.PortStepStarting();
            StopComm();
            comm_.SetCommName(PortName(port_));
            awaitingReply_ = true;
            view_.ShowConnection("Connect.." + comm_.CommName());
            comm_.StartComm();
            StartWait(Wait::Settle, kSettleMs);
            return;
        } catch (const std::exception& e) {
            // A port that is there but refused (permissions, another
            // program) is the likeliest reason no receiver is found.
            if (const auto* refused = dynamic_cast<const platform::CommError*>(&e); refused && whyNotFound_.empty())
                whyNotFound_ = refused->Hint();
            awaitingReply_ = false;
            view_.ShowConnection("Disconnect");
            connected_ = false;
        }
    }
    if (connected_) {
        EndScan();
        return;
    }
    if (scanKind_ == ScanKind::Appeared) {
        state_ = State::Idle;
        port_ = 0;
        return;
    }
    // Only the last port can still be open, and only if it opened.
    state_ = State::NotFound;
    if (!comm_.IsOpen())
        port_ = 0;
    view_.ReceiverNotFound(whyNotFound_);
}

void ReceiverLink::FailPort()
{
    timer_->Stop();
    wait_ = Wait::None;
    awaitingReply_ = false;
    view_.ShowConnection("Disconnect");
    connected_ = false;
    if (scanKind_ == ScanKind::Appeared)
        StopComm();
    StepToNextPort();
}

void ReceiverLink::EndScan()
{
    timer_->Stop();
    wait_ = Wait::None;
    appeared_.clear();
    state_ = State::Connected;
}

void ReceiverLink::MarkConnected()
{
    awaitingReply_ = false;
    connected_ = true;
    if (state_ == State::Scanning) {
        // A reply during the settle ends the scan once the Probe is out.
        if (wait_ == Wait::Poll)
            EndScan();
    } else if (state_ == State::Idle || state_ == State::NotFound) {
        state_ = State::Connected;
        // The link opens ports only by name from port_, so it names the open one.
        if (!comm_.IsOpen())
            port_ = 0;
    }
}

void ReceiverLink::OnChunk(std::span<const std::uint8_t> chunk)
{
    if (!KeepDeadline())
        return;
    // The program is leaving: nothing that arrives now is shown or passed on.
    if (state_ == State::Closing || state_ == State::Closed)
        return;
    const Reply reply = DecodeChunk(chunk);
    if (!Probing()) {
        Handle(reply);
        return;
    }
    // While a port is being probed, a failure in handling its data is a
    // failure of that port: the scan moves on.
    try {
        Handle(reply);
    } catch (const std::exception&) {
        // The reply may have ended the scan before its handling failed.
        if (state_ != State::Scanning && state_ != State::Connected)
            throw;
        state_ = State::Scanning;
        FailPort();
    }
}

void ReceiverLink::Handle(const Reply& reply)
{
    std::visit(
        [this](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, InfoReply>) {
                // The receiver being let go is not taken up again.
                if (LettingGo())
                    return;
                MarkConnected();
                if (r.handshakeDone) {
                    client_.ReceiverConnected();
                    // No acceptance will follow to update the display.
                    view_.ShowLamp(true);
                    view_.ShowConnection("Connected");
                } else {
                    Send(kAuthStartFrame);
                }
                view_.ShowHostChannel(r.channel);
                view_.ShowHostBank(r.bank);
            } else if constexpr (std::is_same_v<T, ChallengeReply>) {
                if (!LettingGo())
                    Send(AnswerFrame(AnswerChallenge(r.bytes, answerMix_)));
            } else if constexpr (std::is_same_v<T, AuthAccepted>) {
                if (LettingGo())
                    return;
                client_.ReceiverConnected();
                MarkConnected();
                view_.ShowLamp(true);
                view_.ShowConnection("Connected");
            } else if constexpr (std::is_same_v<T, HostBankAck>) {
                view_.ShowStatus("  Set Host Bank: " + std::to_string(r.bank));
                view_.ShowHostBank(r.bank);
            } else if constexpr (std::is_same_v<T, HostChannelAck>) {
                view_.ShowStatus("  Set Host Channel: " + std::to_string(r.channel));
                view_.ShowHostChannel(r.channel);
            } else if constexpr (std::is_same_v<T, HandsetChannelAck>) {
                view_.ShowStatus("  Success for setting Handset Channel");
            } else if constexpr (std::is_same_v<T, HandsetBankIdAck>) {
                view_.ShowStatus("  Success for setting Handset Bank");
            } else if constexpr (std::is_same_v<T, KeyRecords>) {
                if (r.Count() > 0)
                    client_.KeyRecordsArrived(r);
            }
        },
        reply);
}

void ReceiverLink::OnPortLost()
{
    if (!KeepDeadline())
        return;
    awaitingReply_ = false;
    connected_ = false;
    view_.ShowLamp(false);
    view_.ShowConnection("Disconnect");
    if (Probing()) {
        timer_->Stop();
        wait_ = Wait::None;
        if (scanKind_ == ScanKind::Appeared)
            StopComm();
        StepToNextPort();
        return;
    }
    if (state_ == State::Connected || state_ == State::NotFound)
        state_ = State::Idle;
}

} // namespace wire
