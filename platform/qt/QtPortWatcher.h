#pragma once
// Plugged-in serial ports on Linux, heard on the Qt event loop: each source's
// descriptor has a socket notifier, so nothing runs until an event arrives.
#include <memory>
#include <vector>

#include "platform/PortWatcher.h"
#include "platform/common/ErrorGuard.h"
#include "platform/linux/serial/PortWatch.h"

class QSocketNotifier;

namespace platform::qt {

class QtPortWatcher final : public PortWatcher {
public:
    // Errors of the handler (the logic probing a port) go to the guard; a
    // source whose descriptor fails is one line on stderr and is dropped.
    QtPortWatcher(ErrorGuard& guard, std::vector<std::unique_ptr<posix::PortEventSource>> sources);
    ~QtPortWatcher() override;
    QtPortWatcher(const QtPortWatcher&) = delete;
    QtPortWatcher& operator=(const QtPortWatcher&) = delete;

private:
    void OnReadable(std::size_t index);

    ErrorGuard& guard_;
    std::vector<std::unique_ptr<posix::PortEventSource>> sources_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
};

} // namespace platform::qt
