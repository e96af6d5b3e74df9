#include "link/ReceiverLink.h"

#include <exception>
#include <type_traits>

#include "platform/Errors.h"

namespace settool::link {

namespace {

std::string PortName(int n) { return "\\\\.\\COM" + std::to_string(n); }
std::string PortShortName(int n) { return "COM" + std::to_string(n); }

// How long each phase lasts; nothing for the phases that wait for an event.
std::optional<unsigned> DurationOf(ReceiverLink::Phase phase)
{
    using Phase = ReceiverLink::Phase;
    switch (phase) {
    case Phase::ReleaseGap: return ReceiverLink::kReleaseGapMs;
    case Phase::ReleaseSettle: return ReceiverLink::kSettleMs;
    case Phase::Gather: return 0u; // the reports of this turn of the event loop
    case Phase::Opening: return ReceiverLink::kOpenLimitMs;
    case Phase::Settle: return ReceiverLink::kSettleMs;
    case Phase::Poll: return ReceiverLink::kPollMs;
    case Phase::CloseGap: return ReceiverLink::kReleaseGapMs;
    case Phase::Idle:
    case Phase::Connected:
    case Phase::NotFound:
    case Phase::Closed: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

ReceiverLink::ReceiverLink(platform::SerialPort& comm, platform::Clock& clock, LinkView& view, LinkClient& client)
    : comm_(comm), clock_(clock), view_(view), client_(client), timer_(clock.CreateTimer([this] { OnTimer(); }))
{
    comm_.SetCommName("COM2");
    comm_.SetOnReceiveData([this](const std::uint8_t* data, std::uint16_t length) { OnChunk({data, length}); });
    comm_.SetOnPortLost([this] { OnPortLost(); });
    comm_.SetOnOpened([this](const platform::CommError* failure) { OnOpened(failure); });
}

ReceiverLink::~ReceiverLink()
{
    // The port outlives the link: nothing may call back into it.
    comm_.SetOnReceiveData({});
    comm_.SetOnPortLost({});
    comm_.SetOnOpened({});
}

void ReceiverLink::Send(std::span<const std::uint8_t> frame)
{
    comm_.WriteCommData(frame.data(), static_cast<std::uint16_t>(frame.size()));
}

void ReceiverLink::Enter(Phase phase)
{
    phase_ = phase;
    if (const auto ms = DurationOf(phase)) {
        deadline_ = clock_.NowMs() + *ms;
        timer_->Start(*ms);
    } else {
        deadline_.reset();
        timer_->Stop();
    }
}

bool ReceiverLink::KeepDeadline()
{
    // A timer's tick waits its turn behind the chunks already queued; a
    // device that streams keeps that queue full, and a poll or a release gap
    // would last as long as the stream. Every chunk looks at the clock.
    if (!deadline_ || clock_.NowMs() <= *deadline_)
        return true;
    const std::uint64_t epoch = portEpoch_;
    timer_->Stop();
    OnTimer();
    return portEpoch_ == epoch;
}

void ReceiverLink::StopComm()
{
    ++portEpoch_;
    openPort_ = 0;
    comm_.StopComm();
}

bool ReceiverLink::LettingGo() const
{
    return phase_ == Phase::ReleaseGap || phase_ == Phase::ReleaseSettle || phase_ == Phase::CloseGap ||
        phase_ == Phase::Closed;
}

void ReceiverLink::OnTimer()
{
    // Once per phase: a phase whose end failed half-way is not ended again
    // by every chunk that follows.
    deadline_.reset();
    switch (phase_) {
    case Phase::ReleaseGap:
        Send(ReleaseFrame());
        StopComm();
        Enter(Phase::ReleaseSettle);
        return;
    case Phase::ReleaseSettle: {
        // The lamp must not keep claiming a connection that was just let go.
        view_.ShowLamp(false);
        std::set<int> all;
        for (int n = kFirstPort; n <= kLastPort; ++n)
            all.insert(all.end(), n);
        StartProbe(Probe::Kind::Scan, std::move(all));
        return;
    }
    case Phase::Gather: NextPort(); return;
    case Phase::Opening: {
        // A port whose open hangs (a folder or an adapter that stopped
        // answering) is one that cannot be opened: the scan goes on.
        StopComm();
        const std::string hung =
            PortShortName(probe_->port) + ": did not open within " + std::to_string(kOpenLimitMs / 1000) + " s";
        NotePortRefused(hung, hung + ": the device, or the folder its name is linked in, does not answer; "
                                     "check it, then click ReConnect");
        view_.ShowConnection("Disconnect");
        NextPort();
        return;
    }
    case Phase::Settle:
        // Sent even when a reply already arrived during the settle.
        Send(kProbeFrame);
        if (probe_->answered)
            EndProbe(Phase::Connected);
        else
            Enter(Phase::Poll);
        return;
    case Phase::Poll: FailPort(); return;
    case Phase::CloseGap:
        Send(ReleaseFrame());
        StopComm();
        Enter(Phase::Closed);
        client_.ReadyToClose();
        return;
    case Phase::Idle:
    case Phase::Connected:
    case Phase::NotFound:
    case Phase::Closed: return;
    }
}

void ReceiverLink::ReConnect()
{
    // The operator's scan takes over from the probes of ports that appeared.
    if (probe_ && probe_->kind == Probe::Kind::Appeared) {
        probe_.reset();
        Enter(Phase::Idle);
    }
    // A second scan inside the first would leave the first probing a port
    // the second has already closed; a release under way finishes first.
    if (probe_ || LettingGo())
        return;
    Send(ReleaseFrame());
    Enter(Phase::ReleaseGap);
}

bool ReceiverLink::RequestClose()
{
    if (phase_ == Phase::Closed)
        return true;
    if (phase_ == Phase::CloseGap)
        return false;
    // Whatever was under way stops here: a scan probes no further port.
    probe_.reset();
    Send(ReleaseFrame());
    Enter(Phase::CloseGap);
    return false;
}

void ReceiverLink::OnPortAppeared(int comNumber)
{
    if (comNumber < kFirstPort || comNumber > kLastPort)
        return;
    if (probe_ && probe_->kind == Probe::Kind::Appeared) {
        if (comNumber != probe_->port)
            probe_->queue.insert(comNumber);
        return;
    }
    // A connected receiver, a scan or a release under way: left alone.
    if (phase_ != Phase::Idle && phase_ != Phase::NotFound)
        return;
    probe_ = Probe{Probe::Kind::Appeared, {comNumber}};
    // Ports reported in the same turn are all known before the first probe.
    Enter(Phase::Gather);
}

void ReceiverLink::StartProbe(Probe::Kind kind, std::set<int> ports)
{
    probe_ = Probe{kind, std::move(ports)};
    NextPort();
}

void ReceiverLink::NextPort()
{
    Probe& probe = *probe_;
    while (!probe.answered && !probe.queue.empty()) {
        probe.port = *probe.queue.begin();
        probe.queue.erase(probe.queue.begin());
        try {
            // The companions are forgotten only by a scan someone asked for:
            // they announce themselves again on its 3003, which a probe of a
            // port that turns out silent never sends.
            if (probe.kind == Probe::Kind::Scan)
                client_.PortStepStarting();
            StopComm();
            comm_.SetCommName(PortName(probe.port));
            view_.ShowConnection("Connect.." + comm_.CommName());
            comm_.StartComm();
            // The outcome arrives as OnOpened.
            Enter(Phase::Opening);
            return;
        } catch (const std::exception& e) {
            if (const auto* refused = dynamic_cast<const platform::CommError*>(&e))
                NotePortRefused(refused->Hint(), refused->Detail());
            view_.ShowConnection("Disconnect");
        }
    }
    if (probe.answered) {
        EndProbe(Phase::Connected);
        return;
    }
    if (probe.kind == Probe::Kind::Appeared) {
        EndProbe(Phase::Idle);
        return;
    }
    const std::string why = probe.whyNotFound;
    const std::string inFull = probe.whyNotFoundInFull;
    EndProbe(Phase::NotFound);
    view_.ReceiverNotFound(why, inFull);
}

void ReceiverLink::NotePortRefused(const std::string& hint, const std::string& inFull)
{
    // A port that is there but refused (permissions, another program) is
    // the likeliest reason no receiver is found.
    if (probe_ && probe_->whyNotFound.empty() && !hint.empty()) {
        probe_->whyNotFound = hint;
        probe_->whyNotFoundInFull = inFull;
    }
}

void ReceiverLink::OnOpened(const platform::CommError* failure)
{
    // Only the open this link asked for has an outcome: a stop abandons it.
    if (phase_ != Phase::Opening)
        return;
    if (failure) {
        NotePortRefused(failure->Hint(), failure->Detail());
        view_.ShowConnection("Disconnect");
        NextPort();
        return;
    }
    openPort_ = probe_->port;
    Enter(Phase::Settle);
}

void ReceiverLink::FailPort()
{
    probe_->answered = false;
    view_.ShowConnection("Disconnect");
    // A scan leaves a silent port to the next step; a port probed on its
    // own is let go at once.
    if (probe_->kind == Probe::Kind::Appeared)
        StopComm();
    NextPort();
}

void ReceiverLink::EndProbe(Phase next)
{
    probe_.reset();
    Enter(next);
}

void ReceiverLink::MarkConnected()
{
    if (probe_) {
        // A reply during the settle (or before the first port of a probe
        // opens) ends the probe once the Probe is out.
        if (phase_ == Phase::Poll)
            EndProbe(Phase::Connected);
        else
            probe_->answered = true;
    } else if (phase_ == Phase::Idle || phase_ == Phase::NotFound) {
        Enter(Phase::Connected);
    }
}

void ReceiverLink::OnChunk(std::span<const std::uint8_t> chunk)
{
    if (!KeepDeadline())
        return;
    // The program is leaving: nothing that arrives now is shown or passed on.
    if (phase_ == Phase::CloseGap || phase_ == Phase::Closed)
        return;
    const Reply reply = DecodeChunk(chunk);
    if (phase_ != Phase::Settle && phase_ != Phase::Poll) {
        Handle(reply);
        return;
    }
    // While a port is being probed, a failure in handling its data is a
    // failure of that port: the probe moves on.
    Probe before = *probe_;
    try {
        Handle(reply);
    } catch (const std::exception&) {
        if (phase_ != Phase::Settle && phase_ != Phase::Poll && phase_ != Phase::Connected)
            throw;
        // The reply may have ended the probe before its handling failed.
        probe_ = std::move(before);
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
    if (probe_)
        probe_->answered = false;
    view_.ShowLamp(false);
    if (phase_ == Phase::Settle || phase_ == Phase::Poll) {
        FailPort();
        return;
    }
    view_.ShowConnection("Disconnect");
    if (phase_ == Phase::Connected || phase_ == Phase::NotFound)
        Enter(Phase::Idle);
}

} // namespace settool::link
