#pragma once
// The serial link on Linux: a tty device opened exclusively, one reader and
// one writer thread, chunks handed to the main thread through a Poster.
#include "platform/SerialPort.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace platform::posix {

// Where the port looks for what the system says about devices; tests point
// them at folders of their own.
struct SerialPlaces {
    std::string sysRoot = "/sys"; // the kernel's device listing
    std::string lockDir = "/run/lock"; // the serial lock files (LCK..ttyUSB0)
};

class PosixSerialPort final : public platform::SerialPort {
public:
    // Runs a closure later on the main thread, in the order posted (Qt: queued
    // invoke; tests: a queue). Called from the background threads.
    using Poster = std::function<void(std::function<void()>)>;
    // Resolves a CommName to a device path at StartComm time; default = DevicePathForCommName.
    using Resolver = std::function<std::optional<std::string>(const std::string& commName)>;

    static constexpr unsigned kBaudRate = 128000;
    // A read completes after this much silence following at least one byte...
    static constexpr std::chrono::milliseconds kReadInterval{18};
    // ...or when this many bytes are gathered.
    static constexpr std::size_t kMaxChunk = 2048;
    // At most this many chunks wait for the main thread; the reader reads
    // nothing more until it has handled one.
    static constexpr int kMaxChunksInFlight = 8;
    // How long StopComm lets queued writes go out before closing anyway.
    static constexpr std::chrono::milliseconds kDrainLimit{500};

    explicit PosixSerialPort(Poster post, Resolver resolve = {}, SerialPlaces places = {});
    ~PosixSerialPort() override; // StopComm

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    void SetCommName(const std::string& name) override;
    std::string CommName() const override;
    void StartComm() override;
    void StopComm() override;
    bool WriteCommData(const std::uint8_t* data, std::uint16_t count) override;
    bool IsOpen() const override;

    // Waits until every port this object stopped is closed and given back
    // (StopComm leaves that to the background). The destructor does it.
    void FinishClosing();

private:
    // One open port: created by StartComm, retired by StopComm. Closures
    // posted to the main thread hold it, never the port object itself, so a
    // closure that outlives its port (or its StartComm) finds it retired.
    struct OpenPort;

    static void ReadLoop(std::shared_ptr<OpenPort> s, Poster post);
    static void WriteLoop(std::shared_ptr<OpenPort> s);
    static void Deliver(OpenPort& s, const std::uint8_t* data, std::size_t length);
    static void ReportLost(OpenPort& s);
    static void Close(OpenPort& s);

    // A stopped port being drained, restored and closed in the background.
    struct Closing {
        std::thread thread;
        std::atomic<bool> done{false};
        dev_t device = 0;
    };
    // Joins the closings that are over, those of `device`, or all of them.
    void ReapClosers(bool all, std::optional<dev_t> device = std::nullopt);

    Poster post_;
    Resolver resolve_;
    SerialPlaces places_;
    std::string commName_;
    std::shared_ptr<OpenPort> open_;
    std::vector<std::unique_ptr<Closing>> closers_;
};

} // namespace platform::posix
