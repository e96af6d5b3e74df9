#include "platform/win32/Win32SerialPort.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Errors.h"
#include "platform/common/ComName.h"
#include "platform/win32/Win32System.h"

namespace platform::win32 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kDeliverMessage = WM_APP + 1;
constexpr const char* kWindowClass = "SettoolSerialEvents";

// Windows names COM ports without regard to case: "\\.\com3" is COM3.
std::string DeviceKey(const std::string& commName)
{
    std::string key = ShownPortName(commName);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return key;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return h_; }
    void Reset()
    {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// What a wait of `left` comes to in the whole milliseconds Windows counts,
// rounded up: coming back early only brings another read.
DWORD Milliseconds(std::optional<Clock::duration> left)
{
    if (!left)
        return INFINITE;
    if (*left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// A manual-reset event; on failure `error` keeps why.
HANDLE NewEvent(DWORD& error)
{
    const HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!h && error == 0)
        error = GetLastError();
    return h;
}

// One overlapped request: the system holds its OVERLAPPED (and the buffer
// or mask that goes with it) until it completes, so it lives with the line.
struct Request {
    explicit Request(DWORD& error) : done(NewEvent(error)) {}

    Handle done;
    OVERLAPPED ov{};
    bool pending = false;

    OVERLAPPED* Begin()
    {
        ov = {};
        ov.hEvent = done.Get();
        ResetEvent(done.Get());
        return &ov;
    }
};

// One open COM port.
//
// Reading. The timeouts are those that make a read take what the driver
// holds and no more: ReadFile is never left waiting for the line to fall
// silent, so a chunk ends when the engine sees the silence, not after a
// driver's interval timer. Windows then completes a read at once, empty
// when nothing came, and the wait for the next byte is an EV_RXCHAR
// WaitCommEvent (the driver notes a byte that comes before the wait
// starts, so none is missed). Wine instead keeps such a read pending until
// a byte comes; its WaitCommEvent would not do on a pseudo-terminal, where
// it fails after a millisecond because the modem lines cannot be read.
// Either request stays pending across Reads that come back silent, and
// what it brings is kept until a Read takes it: nothing is read twice or
// dropped, and what the line kept apart stays apart.
class Win32Line final : public serial::SerialLine {
public:
    explicit Win32Line(HANDLE port) : port_(port) {}
    ~Win32Line() override { Close({}); }
    Win32Line(const Win32Line&) = delete;
    Win32Line& operator=(const Win32Line&) = delete;

    // 0 when every event was made, else why one was not.
    DWORD EventsMissing() const { return eventError_; }

    // Settings a port (or Wine's pseudo-terminal behind it) refuses are not
    // errors: the line works without them.
    void SetUp()
    {
        SetupComm(port_, 4096, 4096);
        PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);

        // The port is given back as it was found: a modem or a GPS the scan
        // tried keeps its own program's settings.
        DCB found{};
        found.DCBlength = sizeof found;
        if (GetCommState(port_, &found))
            savedState_ = found;
        COMMTIMEOUTS foundTimeouts{};
        if (GetCommTimeouts(port_, &foundTimeouts))
            savedTimeouts_ = foundTimeouts;

        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD; // with no totals: take what is there
        SetCommTimeouts(port_, &timeouts);
        DCB dcb = found;
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = serial::kBaudRate;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        SetCommState(port_, &dcb);
        SetCommMask(port_, EV_RXCHAR);
    }

    ReadResult Read(std::span<std::uint8_t> into, std::optional<Clock::duration> within) override
    {
        using Kind = ReadResult::Kind;
        std::optional<Clock::time_point> deadline;
        if (within)
            deadline = Clock::now() + *within;
        for (bool first = true;; first = false) {
            if (Stopped()) {
                Settle();
                return {Kind::Woken};
            }
            if (held_ > 0) {
                const std::size_t n = std::min(held_, into.size());
                std::memcpy(into.data(), buffer_ + heldFrom_, n);
                heldFrom_ += n;
                held_ -= n;
                return {Kind::Bytes, n};
            }
            // Another round only after a request that brought nothing; a
            // driver that keeps doing that must not hold the reader past
            // its time.
            if (!first && deadline && Clock::now() >= *deadline)
                return {Kind::Silence};
            if (!read_.pending && !arrival_.pending && !StartRead())
                return {Kind::Lost};
            if (held_ > 0)
                continue;
            if (!read_.pending && !arrival_.pending)
                continue; // the wait for a byte ended at once: read again
            Request& request = read_.pending ? read_ : arrival_;
            HANDLE waits[2] = {stop_.Get(), request.done.Get()};
            const auto left = deadline ? std::optional<Clock::duration>(*deadline - Clock::now()) : std::nullopt;
            const DWORD w = WaitForMultipleObjects(2, waits, FALSE, Milliseconds(left));
            if (w == WAIT_TIMEOUT)
                return {Kind::Silence};
            if (w == WAIT_OBJECT_0)
                continue; // stopped: settled above
            if (w != WAIT_OBJECT_0 + 1)
                return {Kind::Lost};
            DWORD got = 0;
            const BOOL ok = GetOverlappedResult(port_, &request.ov, &got, FALSE);
            request.pending = false;
            // Anything but completion (an unplugged adapter, a pseudo-
            // terminal whose other side closed) ends the line.
            if (!ok)
                return {Kind::Lost};
            if (&request == &read_) {
                heldFrom_ = 0;
                held_ = got;
                // Seen only once the time was up (Wine's waits may end a
                // millisecond or two late): for the engine they came after
                // the silence, and the next Read hands them over.
                if (held_ > 0 && deadline && Clock::now() >= *deadline)
                    return {Kind::Silence};
            }
        }
    }

    WriteResult Write(std::span<const std::uint8_t> block) override
    {
        if (Stopped())
            return WriteResult::Woken;
        std::size_t sent = 0;
        while (sent < block.size()) {
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(block.size() - sent, MAXDWORD));
            DWORD n = 0;
            if (!WriteFile(port_, block.data() + sent, want, &n, write_.Begin())) {
                if (GetLastError() != ERROR_IO_PENDING)
                    return WriteResult::Failed;
                HANDLE waits[2] = {stop_.Get(), write_.done.Get()};
                const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                if (w == WAIT_OBJECT_0) {
                    CancelIoEx(port_, &write_.ov);
                    GetOverlappedResult(port_, &write_.ov, &n, TRUE);
                    return WriteResult::Woken;
                }
                if (w != WAIT_OBJECT_0 + 1 || !GetOverlappedResult(port_, &write_.ov, &n, FALSE))
                    return WriteResult::Failed;
            }
            // A driver that takes nothing of a block would have us spin.
            if (n == 0)
                return WriteResult::Failed;
            sent += n;
        }
        return WriteResult::Done;
    }

    void Wake() override { SetEvent(stop_.Get()); }

    void Close(Clock::time_point lastWrite) override
    {
        if (port_ == INVALID_HANDLE_VALUE)
            return;
        // FlushFileBuffers would wait as long as the line holds back (flow
        // control, a stuck adapter): the driver's count is asked instead.
        const HANDLE port = port_;
        serial::LetOutputLeave({[port] {
                                    DWORD errors = 0;
                                    COMSTAT status{};
                                    if (!ClearCommError(port, &errors, &status))
                                        return -1;
                                    return static_cast<int>(std::min<DWORD>(status.cbOutQue, INT_MAX));
                                },
                                [] { return Clock::now(); }, [](Clock::duration d) { std::this_thread::sleep_for(d); }},
                               lastWrite);
        // What did not leave in time is dropped, and so is what came in.
        PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
        Settle();
        if (savedState_)
            SetCommState(port_, &*savedState_);
        if (savedTimeouts_)
            SetCommTimeouts(port_, &*savedTimeouts_);
        CloseHandle(port_);
        port_ = INVALID_HANDLE_VALUE;
    }

private:
    bool Stopped() const { return WaitForSingleObject(stop_.Get(), 0) == WAIT_OBJECT_0; }

    // Starts the read of what the driver holds; when Windows answers that
    // nothing is there, starts the wait for the next byte. False when the
    // port failed.
    bool StartRead()
    {
        DWORD got = 0;
        if (!ReadFile(port_, buffer_, sizeof buffer_, &got, read_.Begin())) {
            if (GetLastError() != ERROR_IO_PENDING)
                return false;
            read_.pending = true;
            return true;
        }
        if (got > 0) {
            heldFrom_ = 0;
            held_ = got;
            return true;
        }
        arrived_ = 0;
        if (WaitCommEvent(port_, &arrived_, arrival_.Begin()))
            return true;
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        arrival_.pending = true;
        return true;
    }

    // Ends a pending request before its OVERLAPPED goes: a stop drops what
    // it would still bring. Setting the mask again ends a WaitCommEvent
    // where cancelling does not.
    void Settle()
    {
        for (Request* r : {&read_, &arrival_}) {
            if (!r->pending)
                continue;
            if (r == &arrival_)
                SetCommMask(port_, EV_RXCHAR);
            CancelIoEx(port_, &r->ov);
            DWORD ignored = 0;
            GetOverlappedResult(port_, &r->ov, &ignored, TRUE);
            r->pending = false;
        }
    }

    HANDLE port_;
    DWORD eventError_ = 0; // before the events, which set it
    Handle stop_{NewEvent(eventError_)};
    Request read_{eventError_}, arrival_{eventError_}, write_{eventError_};
    std::optional<DCB> savedState_;
    std::optional<COMMTIMEOUTS> savedTimeouts_;

    std::uint8_t buffer_[serial::kMaxChunk];
    std::size_t heldFrom_ = 0; // read into buffer_ and not yet handed over
    std::size_t held_ = 0;
    DWORD arrived_ = 0; // the events WaitCommEvent reports
};

// The operator's hint for a port that could not be opened with this error
// and, second, the whole reason and remedy; both empty when the port does
// not exist.
std::pair<std::string, std::string> OpenAdvice(const std::string& portName, DWORD error)
{
    // Few words for the status line, then the whole of it.
    auto advice = [&](const std::string& brief, const std::string& remedy, const std::string& full) {
        return std::make_pair(FitHint(portName, brief, remedy), portName + ": " + full);
    };
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return {}; // an absent port is no news to the operator
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        // A COM port is opened by one program at a time: Windows answers
        // "access denied" when another one holds it.
        return advice("in use by another program", "close it",
                      "in use by another program; close the program that is using the port");
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
        return advice("the adapter does not answer", "replug it",
                      "the adapter does not answer; plug it in again or check it in Device Manager");
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_NAME:
        return advice("not a serial port", "see Device Manager",
                      "not a serial port; give the receiver's adapter another COM number in Device Manager");
    default: return advice("cannot be opened", "", "cannot be opened (" + SystemMessage(error) + ")");
    }
}

} // namespace

// The engine's system on Windows: opens COM ports and carries closures to
// the main thread through the window.
class Win32SerialSystem final : public serial::SerialSystem {
public:
    explicit Win32SerialSystem(ErrorGuard& guard) : guard_(guard), thread_(GetCurrentThreadId())
    {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kWindowClass;
        RegisterClassExA(&wc); // a second port finds the class registered
        // Message-only: posts to every window of the desktop never reach it.
        window_ = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        if (!window_)
            throw Error("Cannot create the serial port's event window: " + SystemMessage(GetLastError()));
        SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    // An opener left stuck in the system may hold the last reference, on its
    // own thread: only the thread that made the window may destroy it.
    ~Win32SerialSystem() override
    {
        if (GetCurrentThreadId() == thread_)
            CloseWindow();
    }

    // On the main thread, once nothing posts any more. What is still queued
    // goes with the window.
    void CloseWindow()
    {
        std::deque<std::function<void()>> dropped;
        HWND window = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            std::swap(window, window_);
            dropped.swap(queue_);
        }
        if (window) {
            SetWindowLongPtrA(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
        }
    }

    void Post(std::function<void()> closure) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!window_)
            return;
        queue_.push_back(std::move(closure));
        if (PostMessageA(window_, kDeliverMessage, 0, 0))
            ++messages_;
    }

    std::unique_ptr<serial::SerialLine> Open(const std::string& commName,
                                             const std::function<void(const std::string&)>& awaitClosed) override
    {
        const std::string portName = ShownPortName(commName);
        if (commName.empty())
            throw CommError("Cannot open the serial port: no port named");
        // Share mode 0 refuses a second handle, ours included, while an
        // earlier one is still being closed.
        awaitClosed(DeviceKey(commName));
        const HANDLE port = CreateFileA(commName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                throw CommError("Cannot open " + portName + ": the port does not exist");
            const auto advice = OpenAdvice(portName, error);
            throw CommError("Cannot open " + portName + ": " + SystemMessage(error), advice.first, advice.second);
        }
        auto line = std::make_unique<Win32Line>(port);
        if (const DWORD error = line->EventsMissing())
            throw CommError("Cannot open " + portName + ": cannot set up background work: " + SystemMessage(error));
        line->SetUp();
        return line;
    }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        if (msg == kDeliverMessage) {
            if (auto* self = reinterpret_cast<Win32SerialSystem*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)))
                self->DeliverOne();
            return 0;
        }
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }

    // One closure a message, so that a pump pass takes them one by one
    // among the other messages.
    void DeliverOne()
    {
        std::function<void()> closure;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (messages_ > 0)
                --messages_;
            if (queue_.empty())
                return;
            closure = std::move(queue_.front());
            queue_.pop_front();
            // A post the system refused (a full message queue) left a closure
            // without a message: one more carries it.
            if (messages_ < queue_.size() && PostMessageA(window_, kDeliverMessage, 0, 0))
                ++messages_;
        }
        guard_.Run(closure);
    }

    ErrorGuard& guard_;
    const DWORD thread_;
    std::mutex mutex_;
    HWND window_ = nullptr;
    std::deque<std::function<void()>> queue_;
    std::size_t messages_ = 0; // our messages in the thread's queue
};

Win32SerialPort::Win32SerialPort(ErrorGuard& guard) : Win32SerialPort(std::make_shared<Win32SerialSystem>(guard)) {}

Win32SerialPort::Win32SerialPort(std::shared_ptr<Win32SerialSystem> system)
    : SerialEngine(system), system_(std::move(system))
{
}

Win32SerialPort::~Win32SerialPort()
{
    try {
        StopComm();
        FinishClosing();
    } catch (...) {
        // A destructor must not throw; only a failed join could.
    }
    system_->CloseWindow();
}

} // namespace platform::win32
