// Announces a serial port's arrival to settool.exe the way Windows does when
// an adapter is plugged in: WM_DEVICECHANGE, DBT_DEVICEARRIVAL, a
// DEV_BROADCAST_PORT naming the port. Sent to the program's port watcher
// window only, so the rest of the Wine session is left alone.
//   port-arrival NAME [TYPE]    (TYPE: the broadcast's device type, 3 = port)
#include "platform/win32/Win32Api.h"

#include <dbt.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32/Win32PortWatcher.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::strlen(argv[1]) > 64) {
        std::fputs("usage: port-arrival NAME [TYPE]\n", stderr);
        return 2;
    }
    HWND watcher = nullptr;
    for (int i = 0; i < 100 && !watcher; ++i) {
        watcher = FindWindowA(platform::win32::Win32PortWatcher::kWindowClass, nullptr);
        if (!watcher)
            Sleep(100);
    }
    if (!watcher) {
        std::fputs("port-arrival: no port watcher window\n", stderr);
        return 1;
    }
    const std::size_t nameOffset = offsetof(DEV_BROADCAST_PORT_A, dbcp_name);
    std::vector<char> buffer(nameOffset + std::strlen(argv[1]) + 1, '\0');
    auto* port = reinterpret_cast<DEV_BROADCAST_PORT_A*>(buffer.data());
    port->dbcp_size = static_cast<DWORD>(buffer.size());
    port->dbcp_devicetype = argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : DBT_DEVTYP_PORT;
    std::memcpy(buffer.data() + nameOffset, argv[1], std::strlen(argv[1]));
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutA(watcher, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(port),
                             SMTO_ABORTIFHUNG, 5000, &answer)) {
        std::fprintf(stderr, "port-arrival: not delivered (error %lu)\n", GetLastError());
        return 1;
    }
    std::fprintf(stderr, "port-arrival: %s announced, answer %lu\n", argv[1], static_cast<unsigned long>(answer));
    return answer == TRUE ? 0 : 1;
}
