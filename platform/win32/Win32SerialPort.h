#pragma once
// The serial link on a Windows COM port: overlapped I/O, one reader and one
// writer thread. Completed reads reach the main thread through a hidden
// message-only window, so they run from the message loop like any event.
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32Api.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialPort.h"

namespace platform::win32 {

// The operator's hint for a port that could not be opened with this error:
// why, and what to do; empty when the port does not exist.
std::string OpenHint(const std::string& portName, DWORD error);

class Win32SerialPort final : public SerialPort {
public:
    // Chunk boundaries: this much silence, or this many bytes.
    static constexpr DWORD kSilenceMs = 18;
    static constexpr std::size_t kMaxChunk = 2048;
    static constexpr DWORD kDrainMs = 500;
    // Chunks handed to the main thread and not yet handled. While this many
    // wait, the reader reads nothing more: the driver's buffer fills and the
    // line's own flow holds the sender back, so a device that streams faster
    // than the window handles its data costs no memory here.
    static constexpr std::size_t kMaxInFlight = 8;

    explicit Win32SerialPort(ErrorGuard& guard);
    ~Win32SerialPort() override;
    Win32SerialPort(const Win32SerialPort&) = delete;
    Win32SerialPort& operator=(const Win32SerialPort&) = delete;

    void SetCommName(const std::string& name) override { commName_ = name; }
    std::string CommName() const override { return commName_; }
    void StartComm() override;
    void StopComm() override;
    bool WriteCommData(const std::uint8_t* data, std::uint16_t count) override;
    bool IsOpen() const override { return session_ != nullptr; }

private:
    struct Delivery {
        std::uint64_t generation;
        bool lost;
        std::vector<std::uint8_t> bytes;
    };
    struct Session;

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void Deliver();
    void Post(Delivery delivery);
    // Waits until fewer than kMaxInFlight chunks wait; false when the
    // session is being stopped.
    bool WaitForRoom(const Session& s);
    void ReadLoop(Session& s, std::uint64_t generation);
    void WriteLoop(Session& s);

    ErrorGuard& guard_;
    HWND window_ = nullptr;
    std::string commName_;
    std::unique_ptr<Session> session_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex deliveriesLock_;
    std::condition_variable roomFreed_;
    std::deque<Delivery> deliveries_;
};

} // namespace platform::win32
