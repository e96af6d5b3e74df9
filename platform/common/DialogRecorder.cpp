// The message-box recorder, built only with the test hooks.
#include "platform/common/DialogRecord.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/HookFiles.h"
#endif

namespace platform {

namespace {

// Appends `line` to `path`; empty, or why the file was refused.
std::string Append(const char* path, const std::string& line)
{
#ifdef _WIN32
    // Windows has no owner to compare cheaply that Wine would keep; a link
    // (a reparse point) and anything but a plain file are refused.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot open it (error " + std::to_string(GetLastError()) + ")";
    BY_HANDLE_FILE_INFORMATION info{};
    std::string why;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        why = "it is not a plain file";
    } else {
        DWORD written = 0;
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    CloseHandle(file);
    return why;
#else
    std::string why;
    const int fd = hooks::OpenOwn(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, S_IFREG, why);
    if (fd < 0)
        return why;
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return {};
#endif
}

} // namespace

bool RecordDialog(const char* kind, BoxIcon icon, const std::string& text)
{
    const char* path = std::getenv("SETTOOL_DIALOG_RECORD");
    if (!path || !*path)
        return false;
    const std::string line =
        std::string(kind) + '\t' + (icon == BoxIcon::Error ? "Error" : "None") + '\t' + EscapeLine(text) + '\n';
    const std::string why = Append(path, line);
    if (!why.empty()) {
        std::fprintf(stderr, "settool: test dialog record %s refused: %s; the box was: %s", path, why.c_str(),
                     line.c_str());
        std::fflush(stderr);
    }
    return true;
}

} // namespace platform
