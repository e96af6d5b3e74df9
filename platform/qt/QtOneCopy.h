#pragma once
// The first copy's side of one copy per session, on the Qt event loop: a
// second start's request to bring the window forward is read as it comes,
// so a connection that sends nothing never holds the window up.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/system/OneCopy.h"

class QSocketNotifier;

namespace platform::qt {

class QtOneCopy final {
public:
    // `copy` is a first copy's and outlives this object; `bringForward` runs
    // on the main thread for each request, before the answer goes back.
    QtOneCopy(posix::OneCopy& copy, std::function<void()> bringForward);
    ~QtOneCopy();
    QtOneCopy(const QtOneCopy&) = delete;
    QtOneCopy& operator=(const QtOneCopy&) = delete;

private:
    struct Connection;
    void AcceptWaiting();
    void Read(int fd);
    void Drop(int fd);

    posix::OneCopy& copy_;
    std::function<void()> bringForward_;
    std::unique_ptr<QSocketNotifier> listening_;
    std::map<int, std::unique_ptr<Connection>> connections_;
};

} // namespace platform::qt
