#pragma once
// The message-box recorder of the real program under test (a test hook, see
// TestHooks.h): when SETTOOL_DIALOG_RECORD names a file, boxes are not shown;
// each is appended to it as one line "<kind>\t<None|Error>\t<text>" (text
// with \\ \n \t \r escaped) and the call returns at once. A file that is not
// the user's own regular file is refused with a line on standard error, and
// the box is not shown either: a test that asked for no boxes must not hang.
#include <string>

#include "platform/Dialogs.h"

namespace platform {

std::string EscapeLine(const std::string& text);

// True when the box was recorded (and must not be shown). Always false
// without the test hooks.
bool RecordDialog(const char* kind, BoxIcon icon, const std::string& text);

} // namespace platform
