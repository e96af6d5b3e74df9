#pragma once
// The registry, reduced to what the program reads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegRoot { CurrentUser, LocalMachine };

enum class RegType { String, ExpandString, MultiString, DWord, Binary };

struct RegValue {
    RegType type = RegType::String;
    // String, ExpandString: the single-byte text as stored, zero characters
    // included (readers stop at the first one). MultiString: the strings,
    // each followed by a zero. DWord: 4 bytes, little endian. Binary: the bytes.
    std::string data;
};

class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // Value names in the order the store lists them.
    virtual std::vector<std::string> ValueNames() const = 0;
    // nullopt when there is no such value. Throws RegistryError when the
    // key's stored values cannot be read (the message names file and line).
    // A key may read its stored values once, at the first question, and
    // answer later ones from what it read.
    virtual std::optional<RegValue> Value(const std::string& name) const = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens the key for full access, creating it (and its parents) when
    // missing. nullptr when it can be neither created nor opened (a store
    // that cannot be written, access refused): the key then counts as not
    // opened, and the store has said why on standard error. A path that no
    // key can have (one stepping out of the store) still throws RegistryError.
    virtual std::unique_ptr<RegistryKey> CreateKey(RegRoot root, const std::string& path) = 0;
    // Opens an existing key for full access. nullptr when it is missing or
    // full access is refused.
    virtual std::unique_ptr<RegistryKey> OpenKey(RegRoot root, const std::string& path) = 0;
};

} // namespace platform
