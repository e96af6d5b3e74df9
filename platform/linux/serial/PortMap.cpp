#include "platform/linux/serial/PortMap.h"
#include "platform/Warn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform::posix {

namespace {

// The scan tries COM1..COM24: an adapter numbered above is never found.
constexpr int kLastScannedPort = 24;

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The names in a folder; an unreadable or missing folder has none. Errors
// while iterating (an entry vanishing underneath us) end the listing early
// rather than failing the whole map.
std::vector<std::string> FolderNames(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The serial core's "type" attribute: 0 (PORT_UNKNOWN) for a port with no
// UART behind it. Missing or unreadable counts as no UART, so a machine
// without sysfs does not show the 8250 driver's dozens of phantom ports.
bool HasUart(const fs::path& sysRoot, const std::string& name)
{
    std::ifstream in(sysRoot / "class" / "tty" / name / "type");
    long type = 0;
    if (!(in >> type))
        return false;
    return type != 0;
}

// The ttys the kernel writes its console to ("tty0 ttyS0"): a scan would
// set their line and send them frames, so they are no ports of the map.
std::set<std::string> ConsoleTtys(const fs::path& sysRoot)
{
    std::ifstream in(sysRoot / "class" / "tty" / "console" / "active");
    std::set<std::string> names;
    std::string name;
    for (int i = 0; i < 64 && in >> name; ++i)
        names.insert(name);
    return names;
}

struct Adapter {
    std::string name;
    std::string prefix; // "ttyACM" / "ttyUSB"
    int index;
};

std::optional<Adapter> AsAdapter(const std::string& name)
{
    for (const char* prefix : {"ttyACM", "ttyUSB"}) {
        if (StartsWith(name, prefix)) {
            if (auto index = ParseIndexDigits(std::string_view(name).substr(std::string_view(prefix).size())))
                return Adapter{name, prefix, *index};
        }
    }
    return std::nullopt;
}

// Device-name order that puts ttyUSB2 before ttyUSB10.
bool NameOrder(const Adapter& a, const Adapter& b)
{
    if (a.prefix != b.prefix)
        return a.prefix < b.prefix;
    return a.index < b.index;
}

// A refusal is said once per process: the map is read again at every scan.
void SayOnce(const std::string& line)
{
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(line).second)
        return;
    Warn(line);
}

bool OwnedByUserOrRoot(const struct stat& info, unsigned user) { return info.st_uid == user || info.st_uid == 0; }

std::string Octal(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

} // namespace

std::optional<std::string> PortsFolderRefusal(const std::string& folder, unsigned user)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    if (!OwnedByUserOrRoot(info, user))
        return "it belongs to user " + std::to_string(info.st_uid) + ", not to you or root";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return std::string((info.st_mode & S_IWOTH) ? "others" : "its group") + " can write to it (mode " +
            Octal(info.st_mode) + ", no sticky bit)";
    return std::nullopt;
}

std::optional<int> ComNumberOfEntryName(const std::string& entryName)
{
    return ComNumber(entryName, ComCase::Capitals);
}

std::vector<std::pair<std::string, std::string>> SerialCommListing(const std::vector<PortMapEntry>& map)
{
    std::vector<std::pair<std::string, std::string>> listing;
    for (const auto& entry : map) {
        if (entry.comNumber < 1 || entry.comNumber > kLastListedPort)
            continue;
        std::error_code ec;
        fs::path device = fs::canonical(entry.devicePath, ec);
        if (ec) {
            // A link to nothing (yet): the name it gives.
            const auto target = fs::read_symlink(entry.devicePath, ec);
            device = ec ? fs::path(entry.devicePath) : target;
        }
        listing.emplace_back("\\Device\\" + device.filename().string(), "COM" + std::to_string(entry.comNumber));
    }
    return listing;
}

std::vector<PortMapEntry> PortMapFromFolder(const std::string& folder)
{
    return PortMapFromFolder(folder, ::geteuid());
}

std::vector<PortMapEntry> PortMapFromFolder(const std::string& folder, unsigned user)
{
    std::vector<PortMapEntry> map;
    if (auto refusal = PortsFolderRefusal(folder, user)) {
        SayOnce("the ports folder " + folder + " (SETTOOL_PORTS) is not used: " + *refusal +
                "; name a folder of your own, such as ~/ports");
        return map;
    }
    for (const auto& name : FolderNames(folder)) {
        const auto number = ComNumberOfEntryName(name);
        if (!number)
            continue;
        const std::string path = (fs::path(folder) / name).string();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue; // gone meanwhile
        if (!OwnedByUserOrRoot(info, user)) {
            SayOnce(path + " (SETTOOL_PORTS) is not used: it belongs to user " + std::to_string(info.st_uid) +
                    ", not to you or root");
            continue;
        }
        map.push_back({*number, path});
    }
    std::sort(map.begin(), map.end(),
              [](const PortMapEntry& a, const PortMapEntry& b) { return a.comNumber < b.comNumber; });
    return map;
}

PortNumberMemory& PortNumberMemory::Process()
{
    static PortNumberMemory memory;
    return memory;
}

std::vector<PortMapEntry> AutomaticPortMap(PortNumberMemory& memory, const std::string& devRoot,
                                           const std::string& sysRoot)
{
    std::vector<PortMapEntry> map;
    std::set<int> taken;
    std::vector<Adapter> adapters;
    const auto devNames = FolderNames(devRoot);
    const auto console = ConsoleTtys(sysRoot);

    for (const auto& name : devNames) {
        if (console.count(name))
            continue;
        if (StartsWith(name, "ttyS")) {
            auto index = ParseIndexDigits(std::string_view(name).substr(4));
            if (!index || *index + 1 > kMaxComNumber || !HasUart(sysRoot, name))
                continue;
            map.push_back({*index + 1, (fs::path(devRoot) / name).string()});
            taken.insert(*index + 1);
        } else if (auto adapter = AsAdapter(name)) {
            adapters.push_back(*adapter);
        }
    }

    // by-path links are relative ("../../ttyUSB0"); only the final name
    // matters. An adapter may have several links: its first one places it
    // and names its socket.
    std::vector<std::pair<Adapter, std::string>> ordered; // adapter, socket key
    const fs::path byPath = fs::path(devRoot) / "serial" / "by-path";
    for (const auto& link : FolderNames(byPath)) {
        std::error_code ec;
        const auto target = fs::read_symlink(byPath / link, ec);
        if (ec)
            continue;
        const auto targetName = target.filename().string();
        auto it =
            std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == targetName; });
        if (it == adapters.end())
            continue;
        ordered.emplace_back(*it, "by-path:" + link);
        adapters.erase(it);
    }
    std::sort(adapters.begin(), adapters.end(), NameOrder);
    for (const auto& adapter : adapters)
        ordered.emplace_back(adapter, "dev:" + adapter.name);

    std::lock_guard<std::mutex> lock(memory.mutex_);
    auto& numbers = memory.numbers_;
    std::vector<bool> placed(ordered.size(), false);

    // Remembered sockets first, so that a newcomer cannot take their number.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto& [adapter, key] = ordered[i];
        auto known = numbers.find(key);
        if (StartsWith(key, "by-path:")) {
            // Numbered by its device name before udev had made its by-path
            // link (a map read between the two): a socket seen for the first
            // time takes that number over, a known one keeps its own and the
            // interim number is let go.
            auto early = numbers.find("dev:" + adapter.name);
            if (early != numbers.end()) {
                if (known == numbers.end())
                    known = numbers.emplace(key, early->second).first;
                numbers.erase(early);
            }
        }
        if (known == numbers.end() || taken.count(known->second))
            continue;
        map.push_back({known->second, (fs::path(devRoot) / adapter.name).string()});
        taken.insert(known->second);
        placed[i] = true;
    }

    std::set<int> held;
    for (const auto& [key, number] : numbers)
        held.insert(number);
    int next = 3;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (placed[i])
            continue;
        const auto& [adapter, key] = ordered[i];
        while (next <= kMaxComNumber && (taken.count(next) || held.count(next)))
            ++next;
        int number = next;
        if (number > kLastScannedPort) {
            // Every number the scan reaches is in use or held for an absent
            // adapter: the lowest one held goes to the adapter that is here.
            for (int n = 3; n <= kLastScannedPort; ++n) {
                if (!taken.count(n)) {
                    number = n;
                    break;
                }
            }
            if (number <= kLastScannedPort)
                std::erase_if(numbers, [&](const auto& entry) { return entry.second == number; });
        }
        if (number > kMaxComNumber)
            break;
        map.push_back({number, (fs::path(devRoot) / adapter.name).string()});
        taken.insert(number);
        held.insert(number);
        // A remembered number lost to a UART that came later is replaced.
        numbers[key] = number;
    }

    std::sort(map.begin(), map.end(),
              [](const PortMapEntry& a, const PortMapEntry& b) { return a.comNumber < b.comNumber; });
    return map;
}

std::optional<FolderProblem> PortsFolderProblem(const std::string& folder, unsigned user)
{
    const std::string name = "'" + fs::path(folder).filename().string() + "'";
    // Two of the window's status lines at most: the full path is in the detail.
    const std::string shown = name.size() <= 14 ? name : std::string("of SETTOOL_PORTS");
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return FolderProblem{"Ports folder " + shown + " does not exist",
                             "The ports folder " + folder + " (SETTOOL_PORTS) does not exist: make it and link the "
                                 "receiver's device in it as COMn, or unset SETTOOL_PORTS to use the serial ports "
                                 "the system has"};
    if (!S_ISDIR(info.st_mode))
        return FolderProblem{"Ports folder " + shown + " is no folder",
                             "SETTOOL_PORTS names " + folder + ", which is not a folder: name a folder of your own, "
                                 "such as ~/ports, or unset SETTOOL_PORTS"};
    if (auto refusal = PortsFolderRefusal(folder, user))
        return FolderProblem{"Ports folder " + shown + " is not used",
                             "The ports folder " + folder + " (SETTOOL_PORTS) is not used: " + *refusal +
                                 "; name a folder of your own, such as ~/ports"};
    return std::nullopt;
}

std::optional<FolderProblem> PortsFolderProblem()
{
    const char* folder = std::getenv("SETTOOL_PORTS");
    if (!folder || !*folder)
        return std::nullopt;
    return PortsFolderProblem(folder, ::geteuid());
}

std::vector<PortMapEntry> CurrentPortMap()
{
    const char* folder = std::getenv("SETTOOL_PORTS");
    if (folder && *folder)
        return PortMapFromFolder(folder);
    return AutomaticPortMap(PortNumberMemory::Process());
}

std::optional<std::string> DevicePathForCommName(const std::string& commName)
{
    const auto number = ComNumberOfCommName(commName);
    if (!number)
        return std::nullopt;
    for (const auto& entry : CurrentPortMap()) {
        if (entry.comNumber == *number)
            return entry.devicePath;
    }
    return std::nullopt;
}

} // namespace platform::posix
