#pragma once
// Turns the Windows-style port names the program scans (COM1..COM24) into
// device paths on this machine.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/ComName.h"

namespace platform::posix {

struct PortMapEntry {
    int comNumber;
    std::string devicePath;
};

// SETTOOL_PORTS names a folder: COMn is the entry "COMn" in it (a link to a
// device or pty); no entry = no port. The path returned is the entry itself,
// so a link re-pointed later is followed at open time. Sorted by number.
//
// Whoever can put an entry in the folder chooses what the program opens and
// probes with no click, so the folder must be `user`'s own: one owned by
// anyone but `user` or root, or that group or others can write to without
// the sticky bit, gives no ports at all; an entry owned by anyone but `user`
// or root is left out. Each refusal is one line on stderr, once per process.
std::vector<PortMapEntry> PortMapFromFolder(const std::string& folder, unsigned user);
// The same for the effective user of this process.
std::vector<PortMapEntry> PortMapFromFolder(const std::string& folder);

// Why `folder` may not serve as the ports folder of `user` (the rule above);
// nullopt when it may, or when it is no folder at all (it then has no ports).
std::optional<std::string> PortsFolderRefusal(const std::string& folder, unsigned user);

// The COM numbers adapters were given, by the USB socket they sit in (their
// /dev/serial/by-path name, or the device name where udev makes no such
// link). An adapter pulled keeps its number reserved, so that the others keep
// theirs and it gets the same one back when it returns to the same socket.
// Holds at most one name per COM number, so it cannot outgrow the numbers.
// When every number the scan reaches (up to COM24) is in use or held, the
// lowest one held is given up to an adapter that is present, so that the
// scan still finds it.
class PortNumberMemory {
public:
    // The one the program's own map uses; it lasts as long as the process.
    static PortNumberMemory& Process();

private:
    friend std::vector<PortMapEntry> AutomaticPortMap(PortNumberMemory&, const std::string&, const std::string&);
    std::mutex mutex_;
    std::map<std::string, int> numbers_;
};

// Map built from the system's serial devices, leaving out the kernel's
// console (the ttys sysfs names in class/tty/console/active):
//  - ttyS<k> backed by a real UART -> COM<k+1>; the 8250 driver registers
//    phantom ports with no hardware (sysfs "type" 0), those are skipped;
//  - ttyUSB* / ttyACM* keep the number `memory` holds for their socket when
//    it is free; the others take the lowest number from COM3 upward that is
//    neither used nor held for an absent adapter, in the order of their
//    /dev/serial/by-path names, then by device name for adapters that have
//    no by-path link.
// Sorted by number.
std::vector<PortMapEntry> AutomaticPortMap(PortNumberMemory& memory, const std::string& devRoot = "/dev",
                                           const std::string& sysRoot = "/sys");

// Why the SETTOOL_PORTS folder, when it is set, gives no ports at all: it
// is missing, no folder, or refused. For the operator, in a few words (the
// status line) and in full.
struct FolderProblem {
    std::string brief;
    std::string detail;
};
std::optional<FolderProblem> PortsFolderProblem();
std::optional<FolderProblem> PortsFolderProblem(const std::string& folder, unsigned user);

// SETTOOL_PORTS when set and non-empty, else the automatic map with the
// process's memory.
std::vector<PortMapEntry> CurrentPortMap();

// "\\.\COM3" or "COM3" (COM in any case) -> device path via CurrentPortMap();
// nullopt when the name is malformed or the port is not mapped.
std::optional<std::string> DevicePathForCommName(const std::string& commName);

// The COM number of an entry name in the ports folder: exactly "COMn", in
// capitals; nullopt for any other name.
std::optional<int> ComNumberOfEntryName(const std::string& entryName);

// The system's port listing (the registry's SERIALCOMM key): one value per
// mapped port up to COM255, named "\Device\" and the file name of the device
// it leads to (the target of a ports-folder link, not the link), holding
// "COMn". In the map's order.
std::vector<std::pair<std::string, std::string>> SerialCommListing(const std::vector<PortMapEntry>& map);

} // namespace platform::posix
