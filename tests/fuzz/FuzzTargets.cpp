#include "tests/fuzz/FuzzTargets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/IntegerText.h"
#include "companions/CompanionChannel.h"
#include "keys/KeyPress.h"
#include "link/ReceiverLink.h"
#include "platform/Errors.h"
#include "tests/support/fake/FakeServices.h"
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

// Stands in for the window: counts what the link reports and routes key
// presses as the window does, checking each against its record's bytes.
struct Observer final : settool::link::LinkView, settool::link::LinkClient {
    bool visible = true;
    std::size_t companions = 0;
    std::size_t presses = 0, forwarded = 0, launches = 0;
    void ShowConnection(const std::string&) override {}
    void ShowLamp(bool) override {}
    void ShowHostChannel(std::uint8_t) override {}
    void ShowHostBank(std::uint16_t) override {}
    void ShowStatus(const std::string&) override {}
    void ReceiverNotFound(const std::string&, const std::string&) override {}
    void PortStepStarting() override {}
    void ReceiverConnected() override {}
    void ReadyToClose() override {}
    void KeyRecordsArrived(const settool::link::KeyRecords& records) override
    {
        Check(records.records.size() % settool::link::kKeyRecordSize == 0 && records.Count() > 0, "whole records only");
        for (std::size_t i = 0; i < records.Count(); ++i) {
            const auto r = records.Record(i);
            const keys::KeyPress p = keys::DecodeKeyRecord(r);
            Check(p.handset == (r[5] << 8 | r[6]) && p.mask == (r[9] << 8 | r[10]), "fields read where they lie");
            if (i == 0) // the text is built the same way for every record
                Check(keys::LogLine(p, "t").rfind(std::to_string(p.handset) + ", ", 0) == 0,
                      "log line starts with the handset");
            ++presses;
            switch (keys::RouteKeyPress(visible, p.handset, p.keyCode, companions)) {
            case keys::Route::Show: Check(visible, "shown only while visible"); break;
            case keys::Route::Forward: ++forwarded; break;
            case keys::Route::Launch:
                Check(p.handset == 0 && p.keyCode == 'E' && companions == 0, "launch only for handset 0's F2");
                ++launches;
                break;
            }
        }
    }
};

} // namespace

// Input: one byte of flags (bit 0 window hidden, bit 1 a companion listed,
// bit 2 a scan under way), then chunks, each a one-byte length and that many
// bytes. After each chunk, virtual time moves on by (length % 8) * 100 ms, so
// the link's timers run between chunks.
int FuzzReceivePath(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    platform::fake::FakeWorld world;
    platform::fake::FakeClock clock(world);
    platform::fake::FakeSerialPort comm(world);
    // Every port opens: a port that fails to open costs an exception, which
    // under the sanitizers would be most of an input's time.
    for (int n = 1; n <= 24; ++n)
        comm.existingPorts.insert(n);
    Observer observer;
    settool::link::ReceiverLink link(comm, clock, observer, observer);
    const std::uint8_t flags = in.Byte();
    observer.visible = !(flags & 1);
    observer.companions = (flags & 2) ? 1 : 0;
    if (flags & 4) {
        link.ReConnect();
        world.RunFor(900); // the release, then COM1 is being probed
    } else {
        comm.SetCommName("\\\\.\\COM3");
        comm.StartComm();
        world.RunFor(0); // the outcome of the open
    }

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
        link.OnChunk({copy.get(), chunk.size()});
        Check(!(link.Connected() && link.AwaitingReply()), "a connected link awaits no reply");
        world.RunFor((length % 8) * 100);
    }
    Check(observer.presses == records, "one key press per whole key record");
    for (const auto& w : comm.writes)
        Check(w.bytes.size() >= 4 && w.bytes[0] == 0x3A && w.bytes[1] + 2u == w.bytes.size(),
              "only whole host frames are sent");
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
    platform::fake::FakeWorld world;
    platform::fake::FakeClock clock(world);
    platform::fake::FakeCompanionMessaging link;
    platform::fake::FakeShell shell;
    companions::CompanionChannel channel(link, shell, clock, "/opt/settool/bin/");
    channel.Open();
    const auto linkId = link.IdOf("ZUV - Zuvorant 2006/01 (KVR)");
    std::vector<std::string> model;
    while (!in.Empty()) {
        const bool own = in.Byte() & 1;
        const std::uint32_t w = in.U32();
        // Mostly the two codes that matter, sometimes anything.
        const std::uint32_t raw = in.U32();
        const std::int32_t l = raw % 4 == 0 ? 3001 : raw % 4 == 1 ? 3002 : static_cast<std::int32_t>(raw);
        link.Deliver(own ? linkId : linkId + 1, w, l);
        if (!own)
            continue;
        const std::string id = std::to_string(w);
        const auto it = std::find(model.begin(), model.end(), id);
        if (l == 3001 && it == model.end() && model.size() < companions::CompanionList::kMaxCompanions)
            model.push_back(id);
        else if (l == 3002 && it != model.end())
            model.erase(it);
    }
    Check(channel.Companions().Items() == model, "companion list follows announcements and leaves, up to its bound");
    return 0;
}
