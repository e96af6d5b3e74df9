#pragma once
// Turns the Windows-style port names the program scans (COM1..COM24) into
// device paths on this machine.
#include <optional>
#include <string>
#include <vector>

namespace platform::posix {

struct PortMapEntry {
    int comNumber;
    std::string devicePath;
};

// SETTOOL_PORTS names a folder: COMn is the entry "COMn" in it (a link to a
// device or pty); no entry = no port. The path returned is the entry itself,
// so a link re-pointed later is followed at open time. Sorted by number.
std::vector<PortMapEntry> PortMapFromFolder(const std::string& folder);

// Map built from the system's serial devices:
//  - ttyS<k> backed by a real UART -> COM<k+1>; the 8250 driver registers
//    phantom ports with no hardware (sysfs "type" 0), those are skipped;
//  - ttyUSB* / ttyACM* take the free numbers from COM3 upward, in the order of
//    their /dev/serial/by-path names (stable across reboots and re-plugging),
//    then by device name for adapters that have no by-path link.
// Sorted by number.
std::vector<PortMapEntry> AutomaticPortMap(const std::string& devRoot = "/dev",
                                           const std::string& sysRoot = "/sys");

// SETTOOL_PORTS when set and non-empty, else the automatic map.
std::vector<PortMapEntry> CurrentPortMap();

// "\\.\COM3" or "COM3" (COM in any case) -> device path via CurrentPortMap();
// nullopt when the name is malformed or the port is not mapped.
std::optional<std::string> DevicePathForCommName(const std::string& commName);

// The COM number of "\\.\COMn" / "COMn"; nullopt when malformed.
std::optional<int> ComNumberOfCommName(const std::string& commName);

} // namespace platform::posix
