// The suite key's values file at a size no installation writes but anyone can
// plant: the time to parse it, and the time of what start-up does with it
// (open the key, read COM1 and the three answer-mix values).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/system/FileRegistry.h"
#include "platform/linux/system/RegFile.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// On a shared machine the processor time says more than the wall clock.
double CpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::string ValuesFile(int entries)
{
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\KORVAN\\Driver]\n";
    for (int i = 0; i < entries; ++i)
        text += "\"Value" + std::to_string(i) + "\"=\"text of value " + std::to_string(i) + "\"\n";
    // The names start-up reads come last, the worst place for a lookup.
    text += "\"COM1\"=\"COM3\"\n\"AnswerMultiplier\"=dword:00000003\n\"AnswerAddend\"=dword:00000007\n"
            "\"AnswerModulus\"=dword:000000c8\n";
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const int entries = argc > 1 ? std::atoi(argv[1]) : 80000;
    char pattern[] = "/tmp/settool-bench-registry-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path root = pattern;
    const fs::path key = root / "HKEY_CURRENT_USER" / "SOFTWARE" / "KORVAN" / "Driver";
    fs::create_directories(key);
    const std::string text = ValuesFile(entries);
    std::ofstream(key / "values.reg", std::ios::binary) << text;

    auto start = Clock::now();
    double cpu = CpuMs();
    const auto values = platform::posix::ParseValuesReg(text, "values.reg");
    const double parse = Ms(Clock::now() - start);
    const double parseCpu = CpuMs() - cpu;

    platform::posix::FileRegistry registry(root.string(), {}, false);
    start = Clock::now();
    cpu = CpuMs();
    auto opened = registry.CreateKey(platform::RegRoot::CurrentUser, "\\SOFTWARE\\KORVAN\\Driver");
    bool found = opened != nullptr;
    for (const char* name : {"COM1", "AnswerMultiplier", "AnswerAddend", "AnswerModulus"})
        found = found && opened->Value(name).has_value();
    const double startup = Ms(Clock::now() - start);
    const double startupCpu = CpuMs() - cpu;

    std::printf("registry parse of %d values         %.1f ms processor, %.1f ms wall  (%zu values, %zu bytes)\n",
                entries, parseCpu, parse, values.size(), text.size());
    std::printf("registry start-up reads of %d values %.1f ms processor, %.1f ms wall  (key opened, COM1 and the "
                "answer mix read%s)\n",
                entries, startupCpu, startup, found ? "" : ": NOT FOUND");
    std::error_code ec;
    fs::remove_all(root, ec);
    return found && values.size() == static_cast<std::size_t>(entries) + 4 ? 0 : 1;
}
