#pragma once
// Where plugged-in serial ports come from on Linux. Each source is a
// descriptor that turns readable when something happened, so a caller's
// event loop waits on it and nothing runs while nothing happens.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/serial/PortMap.h"

namespace platform::posix {

class PortEventSource {
public:
    virtual ~PortEventSource() = default;
    // What the caller waits on (readable = events are waiting).
    virtual int Fd() const = 0;
    // Reads what is waiting, a bounded amount at a time (a flood leaves the
    // descriptor readable for the next round), and gives the COM numbers
    // that appeared, ascending, COM1..COM255. Throws std::system_error when
    // the descriptor failed for good: the source then has nothing more to say.
    virtual std::vector<int> TakeArrivals() = 0;
    // What the source watches, for the operator's messages.
    virtual std::string What() const = 0;
};

// One device event, from the kernel's netlink message or from udev.
struct DeviceEvent {
    std::string action; // "add", "remove", ...
    std::string subsystem; // "tty", "usb", ...
    std::string devName; // "ttyUSB0"; empty for devices without a node
};

// A kernel uevent: "action@devpath", then NUL-separated KEY=VALUE fields.
// nullopt for anything else (udev's own messages start with "libudev").
std::optional<DeviceEvent> ParseUevent(const char* data, std::size_t size);

// Whether the event can change the automatic port map: a serial tty node
// coming or going.
bool ChangesSerialPorts(const DeviceEvent& event);

// The automatic map as last seen; a port is new when its number or its
// device was not in the previous map. Shared by the sources of one machine so
// that a port two of them see is reported once.
class PortArrivals {
public:
    using MapFn = std::function<std::vector<PortMapEntry>()>;
    explicit PortArrivals(MapFn map);
    // Reads the map again; the numbers that are new in it, ascending.
    std::vector<int> Update();

private:
    MapFn map_;
    std::vector<PortMapEntry> last_;
};

// The SETTOOL_PORTS folder: an entry named COMn created there, or moved in,
// is port n plugged in. Throws std::system_error when inotify cannot watch
// the folder.
//
// The folder removed or moved away is one line on stderr; the source then
// waits on the nearest folder above it that is left for the folder's name to
// be made or moved in again. A folder back at that path is held to the rule
// it was checked by at start (PortsFolderRefusal): one that fails it is one
// line and stays unheard until its owner or mode is put right or it is
// replaced; one that passes is one line, and the COMn entries already in it
// count as plugged in, ascending like any arrivals, since none of them could
// be heard while it was away. All of it happens in TakeArrivals, on the one
// descriptor Fd() gave at the start, which holds a single watch however
// often the folder comes and goes. TakeArrivals throws only when inotify
// itself fails, or when not even a folder above it can be watched.
std::unique_ptr<PortEventSource> WatchPortsFolder(const std::string& folder);

// A device folder (/dev without udev): a tty node created, moved in or
// removed there reads the map again through `arrivals`.
std::unique_ptr<PortEventSource> WatchDeviceFolder(const std::string& devRoot, std::shared_ptr<PortArrivals> arrivals);

// The kernel's device events (NETLINK_KOBJECT_UEVENT); a tty event reads the
// map again through `arrivals`.
std::unique_ptr<PortEventSource> WatchKernelEvents(std::shared_ptr<PortArrivals> arrivals);

// udev's events, sent once udev has finished with a device (its node,
// permissions and /dev/serial/by-path link in place).
std::unique_ptr<PortEventSource> WatchUdevEvents(std::shared_ptr<PortArrivals> arrivals);

// What this machine offers: the SETTOOL_PORTS folder when set; else udev's
// events where udev runs; else the kernel's events and /dev. A source that
// cannot be set up is one line on stderr; none at all means no plug and play.
std::vector<std::unique_ptr<PortEventSource>> OpenPortEventSources();

} // namespace platform::posix
