// A stand-in program for the tests of RunApplication: its window and start-up
// behave as the first argument asks, and it tells on stdout what it saw. Its
// window is built on the probe, as settool-probe's is.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/Application.h"
#include "tests/support/probe/Probe.h"

namespace {

class HarnessWindow final : public platform::MainWindow {
public:
    HarnessWindow(platform::Services& s, bool show) : show_(show)
    {
        platform::ui::ControlStyle style;
        style.name = "HarnessForm";
        style.text = "Harness";
        style.width = 200;
        style.height = 150;
        form_ = s.toolkit.CreateForm(style);
        // The first polite close is refused, the second accepted.
        form_->OnCloseQuery = [this] {
            std::printf("close-query %d\n", ++queries_);
            std::fflush(stdout);
            return queries_ > 1;
        };
    }
    bool ShowOnStart() const override { return show_; }
    platform::ui::Form& Window() override { return *form_; }

private:
    bool show_;
    int queries_ = 0;
    std::unique_ptr<platform::ui::Form> form_;
};

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "run";
    return platform::RunApplication(
        argc, argv,
        [mode](platform::Services& services) {
            return probe::BuildProbed(services, [mode](platform::Services& s) -> std::unique_ptr<platform::MainWindow> {
                std::printf("exe=%s\nlink=%u\n", s.exePath.c_str(), s.messaging.RegisterWindowMessage("settool harness"));
                std::fflush(stdout);
                if (std::strcmp(mode, "throw") == 0)
                    throw std::runtime_error("Cannot start");
                return std::make_unique<HarnessWindow>(s, std::strcmp(mode, "noshow") != 0);
            });
        },
        probe::TestStartOptions());
}
