// The stand-in for the message-box recorder where the test hooks are not
// built in (see TestHooks.h): every box is shown.
#include "platform/common/DialogRecord.h"

namespace platform {

bool RecordDialog(const char*, BoxIcon, const std::string&) { return false; }

} // namespace platform
