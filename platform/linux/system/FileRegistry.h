#pragma once
// The registry kept as folders under one root: key HKEY_CURRENT_USER\A\B is
// the folder <root>/HKEY_CURRENT_USER/A/B, its values in values.reg there.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Registry.h"

namespace platform::posix {

class FileRegistry final : public platform::Registry {
public:
    // Value name ("\Device\ttyUSB0") and its text ("COM3"), one per mapped serial port.
    using SerialCommProvider = std::function<std::vector<std::pair<std::string, std::string>>()>;

    FileRegistry(std::string root, SerialCommProvider serialComm, bool isAdministrator);

    // SETTOOL_REGISTRY, else $XDG_CONFIG_HOME/settool/registry, else ~/.config/settool/registry.
    static std::string DefaultRoot();

    std::unique_ptr<platform::RegistryKey> CreateKey(platform::RegRoot root, const std::string& path) override;
    std::unique_ptr<platform::RegistryKey> OpenKey(platform::RegRoot root, const std::string& path) override;

private:
    std::string root_;
    SerialCommProvider serialComm_;
    bool isAdministrator_;
};

} // namespace platform::posix
