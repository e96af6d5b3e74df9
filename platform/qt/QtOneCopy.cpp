#include "platform/qt/QtOneCopy.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace platform::qt {

namespace {
// A connection still silent after as long as a second start waits for
// its answer is not one.
constexpr auto kSilenceLimit = posix::kOneCopyAnswerWait;
// More at once than starts a person could make.
constexpr std::size_t kMaxConnections = 16;
} // namespace

struct QtOneCopy::Connection {
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> limit;
    std::string pending;
};

QtOneCopy::QtOneCopy(posix::OneCopy& copy, std::function<void()> bringForward)
    : copy_(copy), bringForward_(std::move(bringForward))
{
    listening_ = std::make_unique<QSocketNotifier>(copy_.ListenFd(), QSocketNotifier::Read);
    QObject::connect(listening_.get(), &QSocketNotifier::activated, listening_.get(), [this] { AcceptWaiting(); });
}

QtOneCopy::~QtOneCopy()
{
    for (auto& [fd, c] : connections_) {
        c.reset();
        ::close(fd);
    }
}

void QtOneCopy::AcceptWaiting()
{
    for (int fd; (fd = copy_.Accept()) >= 0;) {
        if (connections_.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(c->notifier.get(), &QSocketNotifier::activated, c->notifier.get(), [this, fd] { Read(fd); });
        c->limit = std::make_unique<QTimer>();
        c->limit->setSingleShot(true);
        QObject::connect(c->limit.get(), &QTimer::timeout, c->limit.get(), [this, fd] { Drop(fd); });
        c->limit->start(kSilenceLimit);
        connections_[fd] = std::move(c);
    }
}

void QtOneCopy::Read(int fd)
{
    auto it = connections_.find(fd);
    if (it == connections_.end())
        return;
    switch (posix::ReadOneCopyRequest(fd, it->second->pending)) {
    case posix::OneCopyRequest::Incomplete: return;
    case posix::OneCopyRequest::Refused: break;
    case posix::OneCopyRequest::BringForward: {
        bringForward_();
        const std::string answer = posix::kBroughtForwardAnswer;
        // A second start that gave up meanwhile is no matter.
        [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
    }
    }
    Drop(fd);
}

void QtOneCopy::Drop(int fd)
{
    auto it = connections_.find(fd);
    if (it == connections_.end())
        return;
    // Called from the connection's own notifier or timer: they go once
    // their signal is done, and stop watching the descriptor before it closes.
    std::unique_ptr<Connection> c = std::move(it->second);
    connections_.erase(it);
    c->notifier->setEnabled(false);
    c->notifier.release()->deleteLater();
    c->limit->stop();
    c->limit.release()->deleteLater();
    ::close(fd);
}

} // namespace platform::qt
