#pragma once
// The link to the receiver: the scan of COM1 to COM24 that finds it, the
// identification handshake, the release on ReConnect and on close, and the
// loss of the port. A state machine driven by events: its inputs are the
// calls below and its own timer; nothing here waits on the main thread.
//
// One phase at a time, and a probe under way (a scan, or the ports that
// appeared) while a port step runs. The timed phases end on the timer or,
// while chunks stream in, at the first chunk after their time. Every
// transition ([next port] is a step, not a phase):
//
//   Idle, Connected, NotFound,
//   a probe of appeared ports ──ReConnect: Release──▶ ReleaseGap
//   ReleaseGap ──200 ms: Release, close the port──▶ ReleaseSettle
//   ReleaseSettle ──200 ms──▶ [next port] of a scan of COM1..COM24
//   Idle, NotFound ──a port appears──▶ Gather ──0 ms──▶ [next port] of the
//                                      appeared ports, in COM order
//
//          ┌──── Settle or Poll: port lost, a failing handler; 500 ms of Poll ───┐
//          │     "Disconnect"                                                    │
//          ▼                                                                     │
//   [next port] ──▶ Opening ──opened──▶ Settle ──200 ms: Probe──▶ Poll ──────────┤
//     │    ▲          │                   │  ▲                     │             │
//     │    └──────────┘ fails to open,    │  └── reply: answered   │ reply       │
//     │      or 1 s without an outcome    │                        ▼             │
//     │      "Disconnect"                 └── 200 ms, answered: ─▶ Connected ────┘
//     └── StartComm refused: "Disconnect"     Probe         a failing handler of
//                                                           the reply that connected
//
//   [next port], none left:  a scan ──▶ NotFound ("Receiver not found")
//                            appeared ports ──▶ Idle; answered meanwhile ──▶ Connected
//   Idle, NotFound ──InfoReply or acceptance──▶ Connected
//   Connected, NotFound ──port lost──▶ Idle
//   any phase but Closed ──RequestClose: Release──▶ CloseGap
//   CloseGap ──200 ms: Release, close the port──▶ Closed
//
// Per port: the companion list is emptied (a scan only), the port is opened
// in the background ("Connect..\\.\COMn"; up to 1 s), 200 ms settle,
// Probe, then up to 500 ms for a reply.
// A port that fails to open, stays silent, or hangs up gives "Disconnect" and
// the probe moves on; a silent port stays open until the next port's step,
// except an appeared one, which is let go at once. A reply connects wherever
// it arrives: during the settle the Probe is still sent before the probe
// ends.
//
// Plug and play: while nothing is connected and nothing is under way, a port
// that appears is probed on its own, as one step of the scan; ports that
// appear together (reported in one turn of the event loop) are probed in COM
// order. Nobody is told "Receiver not found": nobody asked for a scan.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "link/AnswerMix.h"
#include "link/Replies.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/SerialPort.h"

namespace settool::link {

// What the operator sees of the link.
class LinkView {
public:
    virtual ~LinkView() = default;
    virtual void ShowConnection(const std::string& text) = 0; // the connection text
    virtual void ShowLamp(bool connected) = 0; // green or red
    virtual void ShowHostChannel(std::uint8_t channel) = 0; // display and entry
    virtual void ShowHostBank(std::uint16_t bank) = 0; // display only
    virtual void ShowStatus(const std::string& text) = 0; // acknowledgements
    // A modal box: chunks and timers keep running while it is open, and the
    // link is already in its NotFound phase when this is called. `why` is
    // the operator's hint for the first port that exists but could not be
    // used ("COM3: permission denied; ..."), in a few words, and `inFull`
    // the same in full; both empty when there was none.
    virtual void ReceiverNotFound(const std::string& why, const std::string& inFull) = 0;
};

// What the link hands on to the rest of the program.
class LinkClient {
public:
    virtual ~LinkClient() = default;
    virtual void PortStepStarting() = 0; // companions announce themselves again
    virtual void ReceiverConnected() = 0; // tell the companions
    virtual void KeyRecordsArrived(const KeyRecords& records) = 0;
    virtual void ReadyToClose() = 0; // the release is on the line: close now
};

class ReceiverLink {
public:
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 24;
    static constexpr unsigned kReleaseGapMs = 200;
    static constexpr unsigned kSettleMs = 200;
    static constexpr unsigned kPollMs = 500;
    // An open runs in the background; one that has not finished by then
    // counts as a port that cannot be opened. Opening a real port takes a
    // few milliseconds; only a device or folder that stopped answering
    // takes longer.
    static constexpr unsigned kOpenLimitMs = 1000;

    enum class Phase {
        Idle, // nothing under way, no receiver
        ReleaseGap, // first Release sent; the second follows, then the port closes
        ReleaseSettle, // port closed; the scan starts after this
        Gather, // ports appeared: the rest of this turn's reports come in
        Opening, // a port is being opened in the background
        Settle, // a port just opened; the Probe follows
        Poll, // Probe sent; waiting for the reply
        Connected, // the receiver answered on the open port
        NotFound, // the scan tried every port; only COM24 may still be open
        CloseGap, // first Release of the close sent
        Closed, // the port is closed; the window may close
    };

    ReceiverLink(platform::SerialPort& comm, platform::Clock& clock, LinkView& view, LinkClient& client);
    ~ReceiverLink();
    ReceiverLink(const ReceiverLink&) = delete;
    ReceiverLink& operator=(const ReceiverLink&) = delete;

    void SetAnswerMix(const AnswerMix& mix) { answerMix_ = mix; }

    // --- inputs ---
    // Releases the receiver, then scans. Ignored while a release, a scan or
    // the close is under way (a second scan would close the first one's port).
    void ReConnect();
    // A completed read of the serial port, on the main thread.
    void OnChunk(std::span<const std::uint8_t> chunk);
    // The open port failed for good (hang-up, unplugged adapter).
    void OnPortLost();
    // The outcome of the port's open: nullptr when it is open.
    void OnOpened(const platform::CommError* failure);
    // A serial port has just appeared (an adapter plugged in).
    void OnPortAppeared(int comNumber);
    // The window asks to close. True when it may close now; otherwise the
    // release goes out first and ReadyToClose follows when it is done.
    bool RequestClose();

    // Queues a host frame; dropped when no port is open.
    void Send(std::span<const std::uint8_t> frame);

    // --- state, for the window and for tests ---
    Phase GetPhase() const { return phase_; }
    // A receiver answered on the port the link holds (also during the settle
    // of the port it answered on).
    bool Connected() const { return phase_ == Phase::Connected || (probe_ && probe_->answered); }
    // A port is being probed and has not answered yet.
    bool AwaitingReply() const
    {
        return (phase_ == Phase::Opening || phase_ == Phase::Settle || phase_ == Phase::Poll) && !probe_->answered;
    }
    // The port the link opened and holds; 0 when none.
    int Port() const { return openPort_; }

private:
    // The probe under way: the scan of COM1..COM24 someone asked for, or
    // the probes of ports that appeared.
    struct Probe {
        enum class Kind { Scan, Appeared } kind;
        std::set<int> queue; // ports still to try, in COM order
        int port = 0; // the port being tried; 0 before the first
        bool answered = false; // a reply came in before the Probe went out
        std::string whyNotFound = {}; // the first refused port's hint
        std::string whyNotFoundInFull = {};
    };

    // Enters a phase and arms the timer for its end (or stops it).
    void Enter(Phase phase);
    void OnTimer();
    // Ends the phase under way if its time has passed while its tick queued
    // behind a stream of chunks. False when that closed the port the event
    // in hand came from: the event is stale.
    bool KeepDeadline();
    void StopComm();
    void StartProbe(Probe::Kind kind, std::set<int> ports);
    // Opens the next port of the probe; when none is left, the probe ends.
    void NextPort();
    // The port under probe gave nothing usable: let it go, try the next.
    void FailPort();
    // Keeps the first refused port's hint for the not-found box.
    void NotePortRefused(const std::string& hint, const std::string& inFull);
    void EndProbe(Phase next);
    bool LettingGo() const;
    void Handle(const Reply& reply);
    void MarkConnected();

    platform::SerialPort& comm_;
    platform::Clock& clock_;
    LinkView& view_;
    LinkClient& client_;
    std::unique_ptr<platform::OneShotTimer> timer_;
    AnswerMix answerMix_ = kDefaultAnswerMix;

    Phase phase_ = Phase::Idle;
    std::optional<Probe> probe_;
    std::optional<std::uint64_t> deadline_; // when the phase ends, by the clock
    int openPort_ = 0;
    std::uint64_t portEpoch_ = 0; // counts the closes of the port
};

} // namespace settool::link
