/*
 * Answers registry calls from a tree of folders: a key path is split into components, each becomes
 * a folder below the root, and the key object reads values.reg in the last one when a value is
 * first asked for. HARDWARE\DEVICEMAP\SERIALCOMM of the local machine has no folder; its values
 * come from a callback at the moment the key is opened. Creating a key makes missing folders and
 * warns when it cannot, while opening one only looks and quietly gives null. Both throw for a
 * malformed path, and both give null for the local machine unless the registry was built for an
 * administrator.
 */
#include "platform/linux/system/FileRegistry.h"
#include "platform/Warn.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "platform/Errors.h"
#include "platform/linux/system/RegFile.h"

namespace platform::posix {

namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::pair<std::string, RegValue>>;

// A values file this large is not one this program wrote; refuse it rather
// than read it into memory.
constexpr off_t kMaxValuesFileBytes = 16 * 1024 * 1024;

// ASCII only, whatever the locale: the bytes of an accented UTF-8 letter pass unchanged, so names
// that differ in the case of such a letter stay different.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
        std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

// Makes the lookup key of FileKey's index. It must fold exactly as SameNoCase does, or the two
// kinds of key would disagree on which names are equal.
std::string Lowered(std::string s)
{
    for (char& c : s)
        c = LowerChar(c);
    return s;
}

const char* RootName(RegRoot root)
{
    return root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// A NUL in the name would cut the message short where it is read as a C string.
std::string Printable(const std::string& s)
{
    std::string out;
    for (char c : s)
        out.push_back(c == '\0' ? '?' : c);
    return out;
}

// Backslashes separate components; empty ones (leading, doubled) are skipped.
// A component that would step out of the store is refused.
std::vector<std::string> SplitKeyPath(RegRoot root, const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // With <= an empty path gets one pass, whose empty part is dropped, so the result is the root
    // key itself. \Software\\A gives Software and A.
    while (pos <= path.size()) {
        auto end = path.find('\\', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(pos, end - pos);
        if (!part.empty()) {
            // Each part becomes one folder name. A slash would add levels or, in front, make the
            // caller's /= drop the root; a NUL would end the name early in the system calls.
            if (part == "." || part == ".." || part.find('/') != std::string::npos ||
                part.find('\0') != std::string::npos)
                throw RegistryError(std::string("Invalid registry key name: ") + RootName(root) + "\\" +
                                    Printable(path));
            parts.push_back(std::move(part));
        }
        pos = end + 1;
    }
    return parts;
}

bool IsSerialComm(const std::vector<std::string>& parts)
{
    return parts.size() == 3 && SameNoCase(parts[0], "HARDWARE") && SameNoCase(parts[1], "DEVICEMAP") &&
        SameNoCase(parts[2], "SERIALCOMM");
}

// The first match wins when names differ only in case, as in FileKey's index.
std::optional<RegValue> Find(const Values& values, const std::string& name)
{
    for (const auto& [n, v] : values)
        if (SameNoCase(n, name))
            return v;
    return std::nullopt;
}

std::vector<std::string> Names(const Values& values)
{
    std::vector<std::string> names;
    names.reserve(values.size());
    for (const auto& v : values)
        names.push_back(v.first);
    return names;
}

// A key backed by a folder. Its values file is read and parsed at the first
// question and kept, a failure included: one opening reads it once, however
// many values are asked for.
class FileKey final : public RegistryKey {
public:
    explicit FileKey(fs::path folder) : file_(std::move(folder) / "values.reg") {}

    std::vector<std::string> ValueNames() const override { return Names(Loaded()); }
    std::optional<RegValue> Value(const std::string& name) const override
    {
        // Comes before the lookup because it fills index_ and throws the kept error, so an
        // unreadable file is not mistaken for a missing value.
        const Values& values = Loaded();
        const auto at = index_.find(Lowered(name));
        if (at == index_.end())
            return std::nullopt;
        return values[at->second].second;
    }

private:
    const Values& Loaded() const
    {
        if (!loaded_) {
            try {
                values_ = Load();
                // emplace leaves an existing entry alone: with Port at 0 and PORT at 1, looking up
                // either gives 0, while ValueNames lists both.
                for (std::size_t i = 0; i < values_.size(); ++i)
                    index_.emplace(Lowered(values_[i].first), i);
            } catch (const RegistryError& e) {
                error_ = e.what();
            }
            // Set after a failure too, so later calls throw the same text without reading again.
            // No lock guards these mutable members; a key must not be shared between threads
            // without one.
            loaded_ = true;
        }
        if (error_)
            throw RegistryError(*error_);
        return values_;
    }

    [[noreturn]] void Fail(const std::string& why) const
    {
        throw RegistryError("Cannot read " + file_.string() + ": " + why);
    }

    Values Load() const
    {
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check for a
        // regular file below then turns it away.
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            // A key folder without a values file is a key with no values, not a failure.
            if (errno == ENOENT)
                return {};
            Fail(std::strerror(errno));
        }
        std::string text;
        struct stat st {};
        // Failures are collected here instead of thrown at once, so that the descriptor is closed
        // before Fail throws.
        std::string error;
        if (::fstat(fd, &st) != 0)
            error = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            error = "not a regular file";
        else if (st.st_size > kMaxValuesFileBytes)
            error = "file too large";
        else {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    error = std::strerror(errno);
                    break;
                }
                if (n == 0)
                    break;
                text.append(buffer, static_cast<std::size_t>(n));
                // Checked again while reading, since the file may grow after fstat. Exactly 16 MiB
                // still passes.
                if (text.size() > static_cast<std::size_t>(kMaxValuesFileBytes)) {
                    error = "file too large";
                    break;
                }
            }
        }
        ::close(fd);
        if (!error.empty())
            Fail(error);
        return ParseValuesReg(text, file_.string());
    }

    fs::path file_;
    mutable bool loaded_ = false;
    mutable Values values_;
    mutable std::unordered_map<std::string, std::size_t> index_; // lowered name -> position
    mutable std::optional<std::string> error_;
};

// The serial-port list, taken from the port map when the key is opened.
class SerialCommKey final : public RegistryKey {
public:
    explicit SerialCommKey(const FileRegistry::SerialCommProvider& provider)
    {
        if (!provider)
            return;
        for (auto& [name, text] : provider()) {
            RegValue value;
            value.type = RegType::String;
            value.data = std::move(text);
            values_.emplace_back(std::move(name), std::move(value));
        }
    }

    std::vector<std::string> ValueNames() const override { return Names(values_); }
    std::optional<RegValue> Value(const std::string& name) const override { return Find(values_, name); }

private:
    Values values_;
};

// Creates the folder and whatever of its parents is missing. On failure, the
// folder that could not be made and why (errno).
std::optional<std::pair<fs::path, int>> MakeFolders(const fs::path& folder)
{
    fs::path made;
    // For /home/a the steps are /, /home and /home/a. Trying mkdir first and looking afterwards
    // lets two processes make the same folders at once without either failing.
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0777) == 0)
            continue;
        // Saved now, because the stat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        if (::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue; // there already (or made meanwhile by someone else)
        // EEXIST here means that something other than a folder has the name, which ENOTDIR says
        // more clearly in the warning.
        return std::pair{made, error == EEXIST ? ENOTDIR : error};
    }
    return std::nullopt;
}

// A key that cannot be had is not fatal: its caller goes on without it. The
// operator learns why here, the window stays quiet about it.
void SayNotOpened(const std::string& fullName, const std::string& why)
{
    Warn("registry key " + fullName + " not opened: " + why);
}

} // namespace

FileRegistry::FileRegistry(std::string root, SerialCommProvider serialComm, bool isAdministrator)
    : root_(std::move(root)), serialComm_(std::move(serialComm)), isAdministrator_(isAdministrator)
{
}

std::string FileRegistry::DefaultRoot()
{
    if (const char* own = std::getenv("SETTOOL_REGISTRY"); own && *own)
        return own;
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return (fs::path(xdg) / "settool" / "registry").string();
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    else
        home = "/";
    return (fs::path(home) / ".config" / "settool" / "registry").string();
}

std::unique_ptr<RegistryKey> FileRegistry::CreateKey(RegRoot root, const std::string& path)
{
    const auto parts = SplitKeyPath(root, path);
    std::string fullName = RootName(root);
    for (const auto& p : parts)
        fullName += "\\" + p;
    if (root == RegRoot::LocalMachine && !isAdministrator_) {
        SayNotOpened(fullName, "access denied (not an administrator)");
        return nullptr;
    }
    // Comes after the administrator check, so the port list is refused like the rest of this root,
    // and before MakeFolders, so no folder is made for it.
    if (root == RegRoot::LocalMachine && IsSerialComm(parts))
        return std::make_unique<SerialCommKey>(serialComm_);

    fs::path folder = fs::path(root_) / RootName(root);
    for (const auto& p : parts)
        folder /= p;
    if (const auto failed = MakeFolders(folder)) {
        SayNotOpened(fullName,
                     "cannot create the folder " + failed->first.string() + ": " + std::strerror(failed->second));
        return nullptr;
    }
    // Nothing has been read yet: a bad values file shows up as an exception at the first question,
    // not as a null key here.
    return std::make_unique<FileKey>(folder);
}

std::unique_ptr<RegistryKey> FileRegistry::OpenKey(RegRoot root, const std::string& path)
{
    const auto parts = SplitKeyPath(root, path);
    if (root == RegRoot::LocalMachine && !isAdministrator_)
        return nullptr;
    if (root == RegRoot::LocalMachine && IsSerialComm(parts))
        return std::make_unique<SerialCommKey>(serialComm_);

    fs::path folder = fs::path(root_) / RootName(root);
    for (const auto& p : parts)
        folder /= p;
    // With an error_code the test does not throw; a folder that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return nullptr;
    return std::make_unique<FileKey>(folder);
}

} // namespace platform::posix
