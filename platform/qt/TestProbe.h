#pragma once
// The real program's test hooks on Qt (built only with SETTOOL_TEST_HOOKS,
// see TestHooks.h): SETTOOL_STATE_FILE receives the state of every named
// control (rewritten through a private file and a rename, at most every
// 20 ms, when it changed); SETTOOL_TEST_CONTROL names a FIFO of operator
// actions, one a line: click NAME, settext NAME TEXT, select PAGECONTROL
// INDEX, key SHORTCUT, hide, show, minimize, close. Either file must be the
// user's own and of its type (a FIFO, a regular file or none yet); a symbolic
// link or anything else is refused with one line on standard error.
#include <QObject>

#include <memory>
#include <string>

#include "platform/common/TestHooks.h"

class QSocketNotifier;
class QTimer;

namespace platform::qt {

class QtToolkit;

class TestProbe final : public QObject, public TestHook {
public:
    // Null when neither variable is set.
    static std::unique_ptr<TestProbe> FromEnvironment(QtToolkit& toolkit);
    TestProbe(QtToolkit& toolkit, std::string stateFile, std::string controlFifo);
    ~TestProbe() override;

    // Writes the state now if it changed since the last write.
    void Flush();
    // Runs one command line, as read from the FIFO.
    void Execute(const std::string& command);

private:
    void ReadFifo();

    QtToolkit& toolkit_;
    std::string stateFile_;
    std::string lastState_;
    bool written_ = false;
    QTimer* timer_ = nullptr;
    int fifo_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::string pending_;
};

} // namespace platform::qt
