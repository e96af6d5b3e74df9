#pragma once
// Everything the program's logic needs from the machine, handed to the main
// window when it is built. Each service outlives the window.
#include <string>

#include "Clock.h"
#include "Dialogs.h"
#include "CompanionMessaging.h"
#include "PortWatcher.h"
#include "Locale.h"
#include "Registry.h"
#include "SerialPort.h"
#include "Shell.h"
#include "Toolkit.h"

namespace platform {

struct Services {
    ui::Toolkit& toolkit;
    SerialPort& comm;
    Clock& clock;
    EventPump& pump;
    Dialogs& dialogs;
    CompanionMessaging& messaging; // the companions' window message
    Registry& registry;
    Shell& shell;
    PortWatcher& ports;
    LocaleFormats locale;
    std::string exePath; // absolute path of the running executable
};

} // namespace platform
