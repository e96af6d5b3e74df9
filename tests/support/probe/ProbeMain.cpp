// settool-probe: the program as shipped, on the probe when a test asks for
// it through the environment (Probe.h).
#include "app/MainUnit.h"
#include "platform/Application.h"
#include "tests/support/probe/Probe.h"

int main(int argc, char** argv)
{
    return platform::RunApplication(
        argc, argv,
        [](platform::Services& services) {
            return probe::BuildProbed(services, [](platform::Services& s) -> std::unique_ptr<platform::MainWindow> {
                return std::make_unique<TMainForm>(s);
            });
        },
        probe::TestStartOptions());
}
