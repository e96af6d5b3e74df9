#include "platform/common/DialogRecord.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

std::string EscapeLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool RecordDialog(const char* kind, BoxIcon icon, const std::string& text)
{
    const char* path = std::getenv("SETTOOL_DIALOG_RECORD");
    if (!path || !*path)
        return false;
    const std::string line = std::string(kind) + '\t' + (icon == BoxIcon::Error ? "Error" : "None") + '\t'
        + EscapeLine(text) + '\n';
    if (FILE* f = std::fopen(path, "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    } else {
        std::fprintf(stderr, "cannot record a message box in %s: %s", path, line.c_str());
    }
    return true;
}

} // namespace platform
