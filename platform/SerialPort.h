#pragma once
// The one serial link to the receiver.
//
// Threads. Every member function is called on the main thread, and every
// handler below runs there, from the event loop or an EventPump pass, never
// inside a member function. Nothing here waits on the outside world on the
// main thread: looking a port up, opening it, reading, writing, draining and
// closing all happen on the implementation's own background threads.
//
// Opening. StartComm only starts the open; its outcome arrives later as one
// OnOpened call, success or the CommError that says why not. Between the two
// the port is neither open nor free: IsOpen() is false, writes are refused,
// a second StartComm throws. StopComm in between abandons the open: no
// OnOpened follows, and whatever the open still takes is closed again in
// the background. An open may take as long as the system takes (a stalled
// network folder); the caller bounds its own wait and calls StopComm.
//
// Reading. While the port is open the reader separates chunks by the line's
// own silences, whatever the main thread is doing: a chunk ends after 18 ms
// with no new byte (once at least one came) or at 2,048 bytes. Chunks reach
// the main thread in the order of the reads, never merged, never split
// further, and nothing read is dropped while the port is open. A chunk
// counts as handled when its handler returns.
//
// The bound. Chunks waiting for the main thread are bounded by what a real
// line can produce while the main thread is busy, with wide room to spare.
// At 128000 baud (10 bits a byte) a line carries 12.8 kB a second, and at
// most about 55 chunks a second (each at least one byte, 78 us, plus 18 ms
// of silence). The program's longest stretch without handling events is
// the setting sequence, about 800 ms: some 45 chunks or 10 kB. The reader
// therefore reads on until 1,024 chunks or 256 KiB wait, whichever comes
// first: 18 s of the busiest chunked line, or 20 s of a line that never
// pauses. Only past that does it stop reading, so that a device faster than
// any real line (a pseudo-terminal has no baud rate) is held back by the
// system's buffers, the program's memory stays bounded, and what waits is
// never more than the main thread handles in well under a second (the
// window, a close and SIGTERM wait for none of it, below). No chunk is ever
// dropped to make room.
//
// Turns. The main thread takes the waiting chunks 8 at a time, each turn an
// event of its own queued behind whatever came meanwhile, so a click, a
// timer or a close never waits for the whole backlog.
//
// Stopping. After StopComm returns, no handler of that opening runs again,
// whatever is still waiting in the main thread's queue.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Errors.h"

namespace platform {

class SerialPort {
public:
    // One completed read: the bytes are valid only while the callback runs.
    using ReceiveHandler = std::function<void(const std::uint8_t* data, std::uint16_t length)>;
    // The open port failed for good (read error, hang-up, unplugged adapter).
    // Reported once per opening; reading has stopped when it runs.
    using LostHandler = std::function<void()>;
    // The outcome of StartComm: nullptr when the port is open, else why it
    // could not be opened. The error is valid only while the callback runs.
    using OpenedHandler = std::function<void(const CommError* failure)>;

    virtual ~SerialPort() = default;

    // The Windows-style name, e.g. "\\.\COM3". Only used by the next StartComm.
    virtual void SetCommName(const std::string& name) = 0;
    virtual std::string CommName() const = 0;

    // Starts opening the named port exclusively: once open, the line is set
    // to 128000 8N1, raw, DTR and RTS on (a refused setting is not an error)
    // and the background reader and writer run. Returns at once; OnOpened
    // tells the outcome: the port does not exist, cannot be opened, or is
    // open. Throws CommError only when a port is already open or opening.
    virtual void StartComm() = 0;

    // Ends the opening at once: nothing of it reaches the handlers any more
    // (chunks read but not yet delivered are dropped; an open under way is
    // abandoned). In the background, queued writes drain (at most 500 ms),
    // what was written leaves the line, the line is given back as it was
    // found and the port is closed; opening the same device again waits for
    // that, and so does destroying the object. No-op when closed.
    virtual void StopComm() = 0;

    // Copies and queues the bytes; returns false (nothing sent) when the port
    // is not open or count is 0.
    virtual bool WriteCommData(const std::uint8_t* data, std::uint16_t count) = 0;

    // Opened and not yet stopped (also after the port was lost).
    virtual bool IsOpen() const = 0;

    void SetOnReceiveData(ReceiveHandler h) { onReceive_ = std::move(h); }
    void SetOnPortLost(LostHandler h) { onLost_ = std::move(h); }
    void SetOnOpened(OpenedHandler h) { onOpened_ = std::move(h); }

protected:
    ReceiveHandler onReceive_;
    LostHandler onLost_;
    OpenedHandler onOpened_;
};

} // namespace platform
