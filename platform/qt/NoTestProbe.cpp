// The stand-in for the test probe where the test hooks are not built in
// (see TestHooks.h).
#include "platform/qt/QtToolkit.h"

namespace platform::qt {

std::unique_ptr<TestHook> StartTestProbe(QtToolkit&) { return nullptr; }

} // namespace platform::qt
