#pragma once
// The one serial link to the receiver.
//
// Threads. Every member function is called on the main thread, and every
// handler below runs there, from the event loop or an EventPump pass, never
// inside a member function. Blocking work happens on the implementation's own
// background threads: one reader, one writer, and whatever closing a port
// takes.
//
// Reading. The reader gathers bytes into a chunk that ends after 18 ms with
// no new byte (once at least one came) or at 2,048 bytes, and hands each
// chunk to the main thread in order, never merged. At most a few chunks (8)
// wait for the main thread at a time: while they wait the reader reads
// nothing, so a device that sends faster than the program handles chunks is
// held back by the system's buffers and the program's memory stays bounded.
// Nothing that was read is dropped while the port is open. A chunk counts as
// handled when its handler returns.
//
// Stopping. After StopComm returns, no handler of that opening runs again,
// whatever is still waiting in the main thread's queue.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class SerialPort {
public:
    // One completed read: the bytes are valid only while the callback runs.
    using ReceiveHandler = std::function<void(const std::uint8_t* data, std::uint16_t length)>;
    // The open port failed for good (read error, hang-up, unplugged adapter).
    // Reported once per StartComm; reading has stopped when it runs.
    using LostHandler = std::function<void()>;

    virtual ~SerialPort() = default;

    // The Windows-style name, e.g. "\\.\COM3". Only used by the next StartComm.
    virtual void SetCommName(const std::string& name) = 0;
    virtual std::string CommName() const = 0;

    // Opens the named port exclusively, applies the line settings (128000 8N1,
    // raw, DTR and RTS on; a refused setting is not an error) and starts the
    // background reader and writer. Throws CommError when a port is already
    // open, when the port does not exist, or when it cannot be opened.
    virtual void StartComm() = 0;

    // Ends the opening at once: nothing of it reaches the handlers any more
    // (chunks read but not yet delivered are dropped). In the background,
    // queued writes drain (bounded), the line is given back as it was found
    // and the port is closed; opening the same port again waits for that,
    // and so does destroying the object. No-op when closed.
    virtual void StopComm() = 0;

    // Copies and queues the bytes; returns false (nothing sent) when the port
    // is closed or count is 0.
    virtual bool WriteCommData(const std::uint8_t* data, std::uint16_t count) = 0;

    virtual bool IsOpen() const = 0;

    void SetOnReceiveData(ReceiveHandler h) { onReceive_ = std::move(h); }
    void SetOnPortLost(LostHandler h) { onLost_ = std::move(h); }

protected:
    ReceiveHandler onReceive_;
    LostHandler onLost_;
};

} // namespace platform
