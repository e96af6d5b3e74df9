// The files a test names, on Windows. Windows has no owner to compare that
// Wine would keep, so none is compared: a link (a reparse point), a folder or
// a device is refused, anything else that is a plain file is used.
#include "platform/win32/Win32Api.h"

#include <cstdio>

#include "tests/support/probe/Probe.h"

namespace probe::files {

namespace {

constexpr DWORD kNotPlain = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;

} // namespace

std::string CheckReplaceable(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kNotPlain) == 0)
        return {};
    return "it is not a plain file";
}

bool WriteByRename(const std::string& path, const std::string& data)
{
    // A fresh file of our own in the same folder (GetTempFileName creates
    // it, so nobody else's file is reused), renamed over the state file.
    const auto slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    char temp[MAX_PATH + 1] = {};
    if (GetTempFileNameA(folder.c_str(), "stt", 0, temp) == 0)
        return false;
    FILE* f = std::fopen(temp, "wb");
    const bool written = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (!f || std::fclose(f) != 0 || !written || !MoveFileExA(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temp);
        return false;
    }
    return true;
}

std::string Append(const std::string& path, const std::string& line)
{
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot open it (error " + std::to_string(GetLastError()) + ")";
    BY_HANDLE_FILE_INFORMATION info{};
    std::string why;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & kNotPlain) != 0) {
        why = "it is not a plain file";
    } else {
        DWORD written = 0;
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    CloseHandle(file);
    return why;
}

} // namespace probe::files
