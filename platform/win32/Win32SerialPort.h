#pragma once
// The serial port on Windows: the engine of platform/common/SerialEngine.h
// over a COM port opened for overlapped I/O. What the engine hands the main
// thread arrives as messages to a hidden message-only window, one closure a
// message, each run inside the ErrorGuard, so that the message loop takes
// them in order among the program's other messages.
//
// Threads: those of platform/SerialPort.h and the engine. The window is the
// main thread's own: the port is constructed there, and its destructor
// waits until every opening is closed, after which the engine has nothing
// more to post, before it destroys the window, also there; a post that
// comes after that anyway is dropped.
#include "platform/common/ErrorGuard.h"
#include "platform/common/SerialEngine.h"
#include "platform/win32/Win32Api.h"

#include <memory>
#include <string>

namespace platform::win32 {

class Win32SerialSystem;

class Win32SerialPort final : public serial::SerialEngine {
public:
    explicit Win32SerialPort(ErrorGuard& guard);
    ~Win32SerialPort() override;

private:
    explicit Win32SerialPort(std::shared_ptr<Win32SerialSystem> system);

    std::shared_ptr<Win32SerialSystem> system_;
};

} // namespace platform::win32
