#pragma once
// The serial port of both systems: one engine that keeps the contract of
// platform/SerialPort.h (chunks, the bound, the stale-chunk guard, the write
// queue, the background open and close), over a small per-system part that
// only opens, reads, writes and closes a device.
//
// Threads of one engine:
//   opener   one, for the engine's life: looks ports up and opens them, one
//            request at a time. A request that is abandoned before it runs
//            is dropped; one abandoned while it runs closes what it opened.
//   reader   one per opening: gathers chunks and posts them.
//   writer   one per opening: sends the queued blocks in order.
//   closer   one per stopped opening: drains, gives the line back, closes.
// The main thread never joins a thread that may wait on a device, except
// in the destructor, which waits for the closers (each bounded) and leaves
// an opener stuck in the system behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/SerialPort.h"

namespace platform::serial {

// One set of figures for both systems; platform/SerialPort.h says why.
inline constexpr unsigned kBaudRate = 128000;
inline constexpr std::chrono::milliseconds kSilence{18};
inline constexpr std::size_t kMaxChunk = 2048;
inline constexpr std::size_t kMaxWaitingChunks = 1024;
inline constexpr std::size_t kMaxWaitingBytes = std::size_t{256} << 10;
// The main thread takes the waiting chunks this many at a time, each turn
// a posted event of its own, so that its other events (a click, a timer, a
// close) never wait behind a long backlog.
inline constexpr std::size_t kChunksPerTurn = 8;
// How long a stop lets the queued blocks go out before closing anyway.
inline constexpr std::chrono::milliseconds kDrainLimit{500};
// How long what the driver holds may take to leave the line before the old
// settings come back: at 128000 baud a 4 KiB driver queue takes 320 ms, and
// the frames of a release take well under 1 ms.
inline constexpr std::chrono::milliseconds kLeaveLimit{100};

// How long a close lets what the driver holds leave the line: until the
// driver's queue is empty and the transmitter's own buffer has had time to
// go out (10 ms: 128 bytes at 128000 baud), never past kLeaveLimit after the
// call. `pending` is the driver's count (negative: it will not tell), `sleep`
// waits; the clock is passed in so that the rule can be checked on its own.
struct OutputWait {
    std::function<int()> pending;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
};
void LetOutputLeave(const OutputWait& wait, std::chrono::steady_clock::time_point lastWrite);

// One open device, as its system opened it. Read is called by the reader
// thread only, Write by the writer thread only, Wake by any thread, Close
// once, after the reader and writer are gone.
class SerialLine {
public:
    virtual ~SerialLine() = default;

    struct ReadResult {
        enum class Kind {
            Bytes, // `count` bytes were read into the buffer
            Silence, // nothing came within the time given
            Woken, // Wake was called
            Lost, // the device failed for good (hang-up, unplugged, error)
        } kind;
        std::size_t count = 0;
    };
    // Waits up to `within` (without limit when nullopt) for at least one
    // byte and reads what is there, at most into.size() bytes. A system
    // that counts whole milliseconds rounds up: coming back early only
    // brings another read.
    virtual ReadResult Read(std::span<std::uint8_t> into,
                            std::optional<std::chrono::steady_clock::duration> within) = 0;

    enum class WriteResult { Done, Failed, Woken };
    // Writes the block in full, waiting for room as long as it takes.
    virtual WriteResult Write(std::span<const std::uint8_t> block) = 0;

    // From now on Read and Write return Woken, also one that is waiting.
    virtual void Wake() = 0;

    // Lets what was written leave the line (within kLeaveLimit), drops what
    // did not, gives the line its earlier settings back and closes it.
    // `lastWrite` is when the writer last handed the device a block.
    virtual void Close(std::chrono::steady_clock::time_point lastWrite) = 0;
};

// What a system gives the engine.
class SerialSystem {
public:
    virtual ~SerialSystem() = default;

    // On the opener thread: looks the port up, opens it exclusively, sets
    // the line up and empties it. Throws CommError when the port does not
    // exist or cannot be used. `awaitClosed(key)` must be called once the
    // device is known and before it is taken: it waits until every earlier
    // opening of the device with that key has been closed.
    virtual std::unique_ptr<SerialLine> Open(const std::string& commName,
                                             const std::function<void(const std::string& key)>& awaitClosed) = 0;

    // From a background thread: runs `closure` later on the main thread, in
    // the order posted. Must not block.
    virtual void Post(std::function<void()> closure) = 0;
};

class SerialEngine : public SerialPort {
public:
    explicit SerialEngine(std::shared_ptr<SerialSystem> system);
    ~SerialEngine() override;
    SerialEngine(const SerialEngine&) = delete;
    SerialEngine& operator=(const SerialEngine&) = delete;

    void SetCommName(const std::string& name) override;
    std::string CommName() const override;
    void StartComm() override;
    void StopComm() override;
    bool WriteCommData(const std::uint8_t* data, std::uint16_t count) override;
    bool IsOpen() const override;

    // Waits until every opening this object stopped is closed and given
    // back (StopComm leaves that to the background). The destructor does it.
    void FinishClosing();

private:
    struct Opening;
    struct Shared;

    static void Opened(Opening& o, const CommError* failure);
    static void Deliver(Opening& o, const std::uint8_t* data, std::size_t length);
    static void ReportLost(Opening& o);

    std::shared_ptr<Shared> shared_;
    std::string commName_;
    std::shared_ptr<Opening> opening_;
    bool open_ = false;
};

} // namespace platform::serial
