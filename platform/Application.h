#pragma once
// Program entry on the real platform: builds the services, the main window,
// and runs the event loop.
#include <functional>
#include <memory>

#include "Services.h"

namespace platform {

class MainWindow {
public:
    virtual ~MainWindow() = default;
    // False when start-up failed: the program then ends without showing it.
    virtual bool ShowOnStart() const = 0;
    virtual ui::Form& Window() = 0;
};

using MainWindowFactory = std::function<std::unique_ptr<MainWindow>(Services&)>;

struct StartOptions {
    // One copy per desktop session: a second start of the same user's
    // brings the running copy's window forward (shown again when hidden or
    // minimised) and ends with status 0, before it opens a port or makes a
    // window. Off only in test builds, which the tests start many at once.
    bool oneCopy = true;
};

// Returns the process exit code. An error escaping the factory is shown by the
// standard error box and the program ends.
int RunApplication(int argc, char** argv, const MainWindowFactory& createMainWindow, StartOptions options = {});

} // namespace platform
