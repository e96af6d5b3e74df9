/*
 * Turns readable descriptors into port reports: each source has a notifier at the same index, and
 * a wake-up takes that source's arrivals and reports their numbers in order.
 */
#include "platform/qt/QtPortWatcher.h"
#include "platform/Warn.h"

#include <QSocketNotifier>

#include <cstdio>
#include <exception>

namespace platform::qt {

QtPortWatcher::QtPortWatcher(ErrorGuard& guard, std::vector<std::unique_ptr<posix::PortEventSource>> sources)
    : guard_(guard), sources_(std::move(sources))
{
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto notifier = std::make_unique<QSocketNotifier>(sources_[i]->Fd(), QSocketNotifier::Read);
        // The captured index stays valid because neither vector changes length between constructor
        // and destructor; a failed source keeps its slot.
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, i] { OnReadable(i); });
        notifiers_.push_back(std::move(notifier));
    }
}

// The notifiers go before the sources whose descriptors they watch.
QtPortWatcher::~QtPortWatcher() { notifiers_.clear(); }

void QtPortWatcher::OnReadable(std::size_t index)
{
    std::vector<int> appeared;
    try {
        appeared = sources_[index]->TakeArrivals();
    } catch (const std::exception& e) {
        // A readable descriptor that only fails would wake the loop forever.
        notifiers_[index]->setEnabled(false);
        Warn(std::string(e.what()) + "; no longer watching " + sources_[index]->What() + " for plugged-in ports");
        return;
    }
    if (appeared.empty())
        return;
    // One guard run covers the whole batch: if reporting the first of two ports throws, the second
    // is not reported.
    guard_.Run([&] {
        for (int comNumber : appeared)
            ReportAppeared(comNumber);
    });
}

} // namespace platform::qt
