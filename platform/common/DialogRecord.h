#pragma once
// The message-box recorder of the real program under test: when
// SETTOOL_DIALOG_RECORD names a file, boxes are not shown; each is appended
// to it as one line "<kind>\t<None|Error>\t<text>" (text with \\ \n \t \r
// escaped) and the call returns at once.
#include <string>

#include "platform/Dialogs.h"

namespace platform {

std::string EscapeLine(const std::string& text);

// True when the box was recorded (and must not be shown).
bool RecordDialog(const char* kind, BoxIcon icon, const std::string& text);

} // namespace platform
