#include "platform/win32/Win32SerialPort.h"

#include <chrono>

#include "platform/Errors.h"
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32System.h"

namespace platform::win32 {

namespace {

constexpr UINT kDeliverMessage = WM_APP + 1;
constexpr const char* kWindowClass = "SettoolSerialEvents";

// "\\.\COM3" is shown as "COM3".
std::string PortName(const std::string& name) { return name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name; }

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

} // namespace

std::string OpenHint(const std::string& portName, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return {}; // an absent port is no news to the operator
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        // A COM port is opened by one program at a time: Windows answers
        // "access denied" when another one holds it.
        return portName + ": in use by another program; close the program that is using the port";
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
        return portName + ": the adapter does not answer; plug it in again or check it in Device Manager";
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_NAME:
        return portName + ": not a serial port; give the receiver's adapter another COM number in Device Manager";
    default: return portName + ": cannot be opened (" + SystemMessage(error) + ")";
    }
}

struct Win32SerialPort::Session {
    std::string portName;
    HANDLE port = INVALID_HANDLE_VALUE;
    Handle stopEvent{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    std::thread reader, writer;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queue;
    bool writing = false;
    bool stopping = false;
    std::atomic<bool> leaving{false}; // the reader is to stop, even while it waits for room

    ~Session()
    {
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
    }
};

Win32SerialPort::Win32SerialPort(ErrorGuard& guard) : guard_(guard)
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

Win32SerialPort::~Win32SerialPort()
{
    StopComm();
    SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

LRESULT CALLBACK Win32SerialPort::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == kDeliverMessage) {
        if (auto* self = reinterpret_cast<Win32SerialPort*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)))
            self->Deliver();
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void Win32SerialPort::Post(Delivery delivery)
{
    {
        std::lock_guard<std::mutex> hold(deliveriesLock_);
        deliveries_.push_back(std::move(delivery));
    }
    PostMessageA(window_, kDeliverMessage, 0, 0);
}

bool Win32SerialPort::WaitForRoom(const Session& s)
{
    std::unique_lock<std::mutex> hold(deliveriesLock_);
    roomFreed_.wait(hold, [&] { return deliveries_.size() < kMaxInFlight || s.leaving.load(); });
    return !s.leaving.load();
}

void Win32SerialPort::Deliver()
{
    // One delivery per message (one message is posted per delivery), so a
    // pump pass sees the chunks one by one, in order. A handler may stop the
    // port; what is left of that session is then dropped.
    Delivery d;
    {
        std::lock_guard<std::mutex> hold(deliveriesLock_);
        while (!deliveries_.empty() && deliveries_.front().generation != generation_.load())
            deliveries_.pop_front();
        if (deliveries_.empty())
            return;
        d = std::move(deliveries_.front());
        deliveries_.pop_front();
    }
    // Taken off the queue: the reader may read the next chunk while this
    // one is handled.
    roomFreed_.notify_all();
    if (d.lost) {
        guard_.Run([this] {
            if (onLost_)
                onLost_();
        });
    } else {
        guard_.Run([this, &d] {
            if (onReceive_)
                onReceive_(d.bytes.data(), static_cast<std::uint16_t>(d.bytes.size()));
        });
    }
}

void Win32SerialPort::StartComm()
{
    const std::string portName = PortName(commName_);
    if (session_)
        throw CommError("Cannot open " + portName + ": port " + session_->portName + " is already open");
    if (commName_.empty())
        throw CommError("Cannot open the serial port: no port named");

    auto s = std::make_unique<Session>();
    s->portName = portName;
    // Share mode 0: nobody else may hold the port meanwhile.
    s->port = CreateFileA(commName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (s->port == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            throw CommError("Cannot open " + portName + ": the port does not exist");
        throw CommError("Cannot open " + portName + ": " + SystemMessage(error), OpenHint(portName, error));
    }
    if (!s->stopEvent.Get())
        throw CommError("Cannot open " + portName +
                        ": cannot set up background work: " + SystemMessage(GetLastError()));

    // Settings a port (or Wine's pseudo-terminal behind it) refuses are not
    // errors: the line works without them.
    SetupComm(s->port, 4096, 4096);
    PurgeComm(s->port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kSilenceMs;
    SetCommTimeouts(s->port, &timeouts);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(s->port, &dcb);
    dcb.BaudRate = 128000;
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
    SetCommState(s->port, &dcb);

    const std::uint64_t generation = ++generation_;
    Session& ref = *s;
    try {
        ref.reader = std::thread([this, &ref, generation] { ReadLoop(ref, generation); });
        ref.writer = std::thread([this, &ref] { WriteLoop(ref); });
    } catch (const std::exception& e) {
        SetEvent(ref.stopEvent.Get());
        {
            std::lock_guard<std::mutex> hold(ref.lock);
            ref.stopping = true;
        }
        ref.changed.notify_all();
        if (ref.reader.joinable())
            ref.reader.join();
        throw CommError("Cannot open " + portName + ": cannot set up background work: " + e.what());
    }
    session_ = std::move(s);
}

void Win32SerialPort::StopComm()
{
    if (!session_)
        return;
    Session& s = *session_;
    {
        // Frames queued just before a stop still reach the line, within bounds.
        std::unique_lock<std::mutex> hold(s.lock);
        s.changed.wait_for(hold, std::chrono::milliseconds(kDrainMs), [&] { return s.queue.empty() && !s.writing; });
        s.stopping = true;
        s.queue.clear();
    }
    s.changed.notify_all();
    {
        // Under the lock the reader waits with, so that it cannot miss it.
        std::lock_guard<std::mutex> hold(deliveriesLock_);
        s.leaving = true;
    }
    roomFreed_.notify_all();
    SetEvent(s.stopEvent.Get());
    s.reader.join();
    s.writer.join();
    // Nothing read from this session is delivered any more.
    ++generation_;
    {
        std::lock_guard<std::mutex> hold(deliveriesLock_);
        deliveries_.clear();
    }
    session_.reset();
}

bool Win32SerialPort::WriteCommData(const std::uint8_t* data, std::uint16_t count)
{
    if (!session_ || count == 0 || !data)
        return false;
    {
        std::lock_guard<std::mutex> hold(session_->lock);
        session_->queue.emplace_back(data, data + count);
    }
    session_->changed.notify_all();
    return true;
}

void Win32SerialPort::ReadLoop(Session& s, std::uint64_t generation)
{
    Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!done.Get()) {
        Post({generation, true, {}});
        return;
    }
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kMaxChunk);
    std::uint8_t buffer[kMaxChunk];
    // Hands the chunk over once there is room; false when stopped meanwhile.
    auto flush = [&] {
        if (!chunk.empty()) {
            if (!WaitForRoom(s))
                return false;
            Post({generation, false, std::move(chunk)});
        }
        chunk = {};
        chunk.reserve(kMaxChunk);
        return true;
    };
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = done.Get();
        ResetEvent(done.Get());
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(kMaxChunk - chunk.size());
        if (!ReadFile(s.port, buffer, want, &got, &ov)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                if (flush())
                    Post({generation, true, {}});
                return;
            }
            // Bytes already gathered end their chunk after the silence, whether
            // or not the driver itself keeps the interval.
            HANDLE waits[2] = {s.stopEvent.Get(), done.Get()};
            DWORD timeout = chunk.empty() ? INFINITE : kSilenceMs;
            DWORD w;
            while ((w = WaitForMultipleObjects(2, waits, FALSE, timeout)) == WAIT_TIMEOUT) {
                // The read stays pending while the chunk waits for room: what
                // it takes meanwhile is at most one buffer, and it is kept.
                if (!flush()) {
                    w = WAIT_OBJECT_0;
                    break;
                }
                timeout = INFINITE;
            }
            if (w != WAIT_OBJECT_0 + 1) {
                CancelIo(s.port);
                GetOverlappedResult(s.port, &ov, &got, TRUE);
                return; // stopped: undelivered bytes are dropped with the session
            }
            if (!GetOverlappedResult(s.port, &ov, &got, FALSE)) {
                if (flush())
                    Post({generation, true, {}});
                return;
            }
        }
        if (WaitForSingleObject(s.stopEvent.Get(), 0) == WAIT_OBJECT_0)
            return;
        chunk.insert(chunk.end(), buffer, buffer + got);
        if (chunk.size() >= kMaxChunk || (got == 0 && !chunk.empty())) {
            if (!flush())
                return;
        } else if (got == 0) {
            // A read that ends with nothing: do not spin on it.
            if (WaitForSingleObject(s.stopEvent.Get(), kSilenceMs) == WAIT_OBJECT_0)
                return;
        }
    }
}

void Win32SerialPort::WriteLoop(Session& s)
{
    Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
        std::vector<std::uint8_t> block;
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.writing = false;
            s.changed.notify_all();
            s.changed.wait(hold, [&] { return s.stopping || !s.queue.empty(); });
            if (s.stopping)
                return;
            block = std::move(s.queue.front());
            s.queue.pop_front();
            s.writing = true;
        }
        std::size_t sent = 0;
        while (sent < block.size() && done.Get()) {
            OVERLAPPED ov{};
            ov.hEvent = done.Get();
            ResetEvent(done.Get());
            DWORD n = 0;
            if (!WriteFile(s.port, block.data() + sent, static_cast<DWORD>(block.size() - sent), &n, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING)
                    break; // the reader reports a port that is gone
                HANDLE waits[2] = {s.stopEvent.Get(), done.Get()};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                    CancelIo(s.port);
                    GetOverlappedResult(s.port, &ov, &n, TRUE);
                    return;
                }
                if (!GetOverlappedResult(s.port, &ov, &n, FALSE))
                    break;
            }
            if (n == 0)
                break;
            sent += n;
        }
    }
}

} // namespace platform::win32
