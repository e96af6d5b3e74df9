#include "tests/fuzz/FuzzTargets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/IntegerText.h"
#include "app/MainUnit.h"
#include "platform/Errors.h"
#include "platform/fake/FakeServices.h"
#include "platform/linux/system/RegFile.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// A byte reader that never runs past the input.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool Empty() const { return pos >= size; }
    std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    std::uint32_t U32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | Byte();
        return v;
    }
};

} // namespace

// Input: one byte of flags (window hidden, a companion window, a listed
// companion), then chunks, each a one-byte length and that many bytes.
int FuzzReceivePath(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    platform::fake::FakeEnvironment env;
    env.comm.existingPorts = {3};
    TMainForm main(env.services());
    env.form().Show();
    env.comm.SetCommName("\\\\.\\COM3");
    env.comm.StartComm();
    const std::uint8_t flags = in.Byte();
    env.form().hiddenByUser = flags & 1;
    if (flags & 2)
        env.link.AddWindow("TApplication", "Vaskolin");
    if (flags & 4)
        env.link.Deliver(env.link.IdOf("ZUV - Zuvorant 2006/01 (KVR)"), 1, 3001);

    std::size_t records = 0;
    while (!in.Empty()) {
        const std::size_t length = in.Byte();
        std::vector<std::uint8_t> chunk;
        for (std::size_t i = 0; i < length && !in.Empty(); ++i)
            chunk.push_back(in.Byte());
        // Exactly the chunk's bytes, on the heap, so a read past it is caught.
        auto copy = std::make_unique<std::uint8_t[]>(chunk.size() + (chunk.empty() ? 1 : 0));
        std::copy(chunk.begin(), chunk.end(), copy.get());
        if (chunk.size() >= 3 && chunk[0] == 0xB4 && chunk[2] == 0x30)
            records += chunk.size() / 12;
        main.Comm1ReceiveData(copy.get(), static_cast<std::uint16_t>(chunk.size()));
    }
    auto& log = env.form().Get<platform::ui::fake::FakeMemo>("Memo2");
    Check(log.lines.size() == records, "one log line per key record");
    for (int n = 1; n <= TMainForm::kCells; ++n) {
        const auto& label = env.form().Get<platform::ui::fake::FakeLabel>("Label" + std::to_string(n + 11));
        Check(label.caption == std::to_string(n) + "/" + std::to_string(label.Tag()), "cell caption matches its count");
    }
    for (const auto& w : env.comm.writes)
        Check(w.bytes.size() >= 4 && w.bytes[0] == 0x3A && w.bytes[1] + 2u == w.bytes.size(), "only whole host frames are sent");
    return 0;
}

int FuzzIntegerText(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto value = ParseInteger(text);
    if (value) {
        // What was read reads back the same from its decimal form.
        Check(ParseInteger(std::to_string(*value)) == value, "decimal round trip");
        Check(text.find_first_not_of(' ') != std::string::npos, "a number was present");
        Check(text.back() != ' ', "nothing follows the number");
    } else {
        try {
            StrToInt(text);
            Check(false, "StrToInt agrees with ParseInteger");
        } catch (const ConvertError& e) {
            // what() is a C string: a text holding a NUL byte ends there,
            // as it does in the error box.
            const std::string message = "'" + text + "' is not a valid integer value";
            Check(std::string(e.what()) == message.substr(0, message.find('\0')), "conversion error text");
        }
    }
    return 0;
}

int FuzzValuesReg(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, platform::RegValue>> values;
    try {
        values = platform::posix::ParseValuesReg(text, "values.reg");
    } catch (const platform::RegistryError&) {
        return 0;
    }
    std::string formatted;
    try {
        formatted = platform::posix::FormatValuesReg(values);
    } catch (const platform::RegistryError&) {
        return 0; // a name that cannot be written back
    }
    const auto again = platform::posix::ParseValuesReg(formatted, "values.reg");
    Check(again.size() == values.size(), "round trip keeps every value");
    for (std::size_t i = 0; i < values.size(); ++i) {
        Check(again[i].first == values[i].first, "round trip keeps names");
        Check(again[i].second.type == values[i].second.type && again[i].second.data == values[i].second.data,
              "round trip keeps values");
    }
    return 0;
}

// Input: messages of nine bytes each: which message (own or other), wParam, lParam.
int FuzzLinkHook(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    platform::fake::FakeEnvironment env;
    TMainForm main(env.services());
    const auto linkId = env.link.IdOf("ZUV - Zuvorant 2006/01 (KVR)");
    std::vector<std::string> model;
    while (!in.Empty()) {
        const bool own = in.Byte() & 1;
        const std::uint32_t w = in.U32();
        // Mostly the two codes that matter, sometimes anything.
        const std::uint32_t raw = in.U32();
        const std::int32_t l = raw % 4 == 0 ? 3001 : raw % 4 == 1 ? 3002 : static_cast<std::int32_t>(raw);
        env.link.Deliver(own ? linkId : linkId + 1, w, l);
        if (!own)
            continue;
        const std::string id = std::to_string(w);
        const auto it = std::find(model.begin(), model.end(), id);
        if (l == 3001 && it == model.end())
            model.push_back(id);
        else if (l == 3002 && it != model.end())
            model.erase(it);
    }
    Check(main.Companions().Items() == model, "companion list follows announcements and leaves");
    return 0;
}
