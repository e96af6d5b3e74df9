// The stand-in for the test probe where the test hooks are not built in
// (see TestHooks.h).
#include "platform/win32/Win32Toolkit.h"

namespace platform::win32 {

std::unique_ptr<TestHook> StartTestProbe(Win32Toolkit&) { return nullptr; }

} // namespace platform::win32
