#pragma once
// The link to the receiver: the scan of COM1 to COM24 that finds it, the
// identification handshake, the release on ReConnect and on close, and the
// loss of the port. A state machine driven by events: its inputs are the
// calls below and its own timers; nothing here waits on the main thread.
//
//   Idle ──ReConnect──▶ Releasing ──400 ms──▶ Scanning ──reply──▶ Connected
//     ▲                                          │ after COM24
//     └────────────── port lost ◀── (any) ──     ▼
//                                             NotFound
//   any ──RequestClose──▶ Closing ──200 ms──▶ Closed
//
// Scanning, per port: the companion list is emptied, the port is opened
// ("Connect..\\.\COMn"), 200 ms settle, Probe, then up to 500 ms for a reply.
// A port that fails to open, that stays silent, or that hangs up gives
// "Disconnect" and the scan moves on. A reply connects wherever it arrives:
// during the settle the Probe is still sent before the scan ends.
//
// Plug and play: while nothing is connected and nothing is under way, a port
// that appears is probed on its own, as one step of the scan; ports that
// appear together (reported in one turn of the event loop) are probed in COM
// order. A silent one is closed again, and
// nobody is told "Receiver not found": nobody asked for a scan.
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "link/AnswerMix.h"
#include "link/Replies.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"

namespace wire {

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
    // link is already in its NotFound state when this is called. `why` is
    // the operator's hint for the first port that exists but could not be
    // used ("COM3: permission denied; ..."), empty when there was none.
    virtual void ReceiverNotFound(const std::string& why) = 0;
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

    enum class State { Idle, Releasing, Scanning, Connected, NotFound, Closing, Closed };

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
    // A serial port has just appeared (an adapter plugged in).
    void OnPortAppeared(int comNumber);
    // The window asks to close. True when it may close now; otherwise the
    // release goes out first and ReadyToClose follows when it is done.
    bool RequestClose();

    // Queues a host frame; dropped when no port is open.
    void Send(std::span<const std::uint8_t> frame);

    // --- state, for the window and for tests ---
    State GetState() const { return state_; }
    bool Connected() const { return connected_; }
    bool AwaitingReply() const { return awaitingReply_; }
    // The port being probed or the one the receiver answered on; 0 when none.
    int Port() const { return port_; }

private:
    enum class Wait { None, ReleaseGap, ReleaseSettle, Gather, Settle, Poll, CloseGap };
    // The full scan of COM1..COM24, or the probes of ports that appeared.
    enum class ScanKind { Full, Appeared };

    void StartWait(Wait wait, unsigned ms);
    void OnTimer();
    // Ends the wait under way if its time has passed while its tick queued
    // behind a stream of chunks. False when that closed the port the event
    // in hand came from: the event is stale.
    bool KeepDeadline();
    void StopComm();
    void BeginScan();
    // Moves port_ to the next port to try; false when there is none.
    bool TakeNextPort();
    // Tries ports until one opens and its settle starts; after the last, the
    // scan ends (connected, not found, or back to idle after probes).
    void StepToNextPort();
    void FailPort();
    void EndScan();
    bool Probing() const { return state_ == State::Scanning && (wait_ == Wait::Settle || wait_ == Wait::Poll); }
    bool LettingGo() const { return state_ == State::Releasing || state_ == State::Closing || state_ == State::Closed; }
    void Handle(const Reply& reply);
    void MarkConnected();

    platform::SerialPort& comm_;
    platform::Clock& clock_;
    LinkView& view_;
    LinkClient& client_;
    std::unique_ptr<platform::Timer> timer_;
    AnswerMix answerMix_ = kDefaultAnswerMix;

    State state_ = State::Idle;
    Wait wait_ = Wait::None;
    std::uint64_t deadline_ = 0; // when wait_ ends, by the clock
    std::uint64_t portEpoch_ = 0; // counts the closes of the port
    bool connected_ = false;
    bool awaitingReply_ = false;
    int port_ = 0;
    ScanKind scanKind_ = ScanKind::Full;
    std::set<int> appeared_; // waiting for their probe, in COM order
    std::string whyNotFound_; // the first refused port's hint in this scan
};

} // namespace wire
