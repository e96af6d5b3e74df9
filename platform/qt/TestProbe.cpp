/*
 * Publishes the toolkit's state as text and carries out command lines that arrive on a FIFO;
 * either half works without the other. A timer calls Flush, which compares the current state with
 * the last one written. A notifier calls ReadFifo, which gathers bytes in pending_ and hands each
 * command line to Execute. Both depend on Qt's event loop, so neither fires until it runs.
 */
#include "platform/qt/TestProbe.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/ErrorGuard.h"
#include "platform/common/HookFiles.h"
#include "platform/common/ProbeCommand.h"
#include "platform/qt/QtToolkit.h"

namespace platform::qt {

namespace {

// An unset variable and one set to nothing both give an empty string, which turns that half off.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
} // namespace

std::unique_ptr<TestProbe> TestProbe::FromEnvironment(QtToolkit& toolkit)
{
    std::string state = Env("SETTOOL_STATE_FILE");
    std::string fifo = Env("SETTOOL_TEST_CONTROL");
    if (state.empty() && fifo.empty())
        return nullptr;
    return std::make_unique<TestProbe>(toolkit, std::move(state), std::move(fifo));
}

std::unique_ptr<TestHook> StartTestProbe(QtToolkit& toolkit) { return TestProbe::FromEnvironment(toolkit); }

TestProbe::TestProbe(QtToolkit& toolkit, std::string stateFile, std::string controlFifo)
    : toolkit_(toolkit), stateFile_(std::move(stateFile))
{
    if (!stateFile_.empty()) {
        if (const std::string why = hooks::CheckReplaceable(stateFile_); !why.empty()) {
            std::fprintf(stderr, "settool: test state file %s refused: %s\n", stateFile_.c_str(), why.c_str());
            // With the name empty, Flush does nothing, also when Execute calls it.
            stateFile_.clear();
        } else {
            timer_ = new QTimer(this);
            timer_->setInterval(20);
            connect(timer_, &QTimer::timeout, this, [this] { Flush(); });
            timer_->start();
        }
    }
    if (!controlFifo.empty()) {
        // Opened for writing too, so that a test closing its end does not
        // leave us with an endless end-of-file. Only a FIFO: a regular file
        // is always readable and would keep the loop busy at its end.
        std::string why;
        fifo_ = hooks::OpenOwn(controlFifo, O_RDWR | O_NONBLOCK, S_IFIFO, why);
        if (fifo_ < 0) {
            std::fprintf(stderr, "settool: test control %s refused: %s\n", controlFifo.c_str(), why.c_str());
        } else {
            notifier_ = new QSocketNotifier(fifo_, QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadFifo(); });
        }
    }
    std::fflush(stderr);
}

TestProbe::~TestProbe()
{
    // The notifier must go before its descriptor is closed; left to QObject's child cleanup, it
    // would outlive fifo_.
    delete notifier_;
    if (fifo_ >= 0)
        ::close(fifo_);
}

void TestProbe::Flush()
{
    if (stateFile_.empty())
        return;
    std::string state = toolkit_.StateText();
    // Without written_, an empty first state would equal the initial lastState_ and no file would
    // be written.
    if (written_ && state == lastState_)
        return;
    if (!hooks::WriteByRename(stateFile_, state))
        return; // the next tick tries again
    lastState_ = std::move(state);
    written_ = true;
}

void TestProbe::ReadFifo()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fifo_, buf, sizeof buf);
        // The descriptor does not block, so read gives -1 once drained: 5000 waiting bytes come as
        // 4096, then 904, then -1.
        if (n <= 0)
            break;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    for (const std::string& line : TakeCommandLines(pending_))
        Execute(line);
}

void TestProbe::Execute(const std::string& command)
{
    ExecuteProbeCommand(command, toolkit_);
    // Shows the command's effect at once instead of at the next tick.
    Flush();
}

} // namespace platform::qt
