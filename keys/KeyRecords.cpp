// Key-record batches: one 12-byte record per key press, logged, routed and
// shown on the Handset Status page.
#include "app/MainUnit.h"
#include "keys/DateTimeText.h"
#include "keys/Keypad.h"

namespace {
constexpr std::size_t kRecordSize = 12;
constexpr std::size_t kBank = 3, kHandset = 5, kMask = 9;
} // namespace

void TMainForm::KeyRecordBatch(const wire::ChunkReader& chunk)
{
    const std::size_t records = chunk.Size() / kRecordSize;
    if (records == 0)
        return;
    // Nothing is drawn while a handler runs, so a chunk's log lines go in
    // together and the Handset Status fields are set once, to the last
    // record: the window ends up as if each record had been handled in turn,
    // at a fraction of the cost for a chunk of 170.
    std::vector<std::string> lines(records);
    std::uint16_t bank = 0, handset = 0;
    for (std::size_t i = 0; i < records; ++i) {
        const wire::ChunkReader record(chunk.Bytes(i * kRecordSize, kRecordSize));
        bank = *record.Word(kBank);
        handset = *record.Word(kHandset);
        const std::uint8_t maskHigh = *record.Byte(kMask), maskLow = *record.Byte(kMask + 1);

        lines[records - 1 - i] = std::to_string(handset) + ", " + keys::MaskText(maskHigh, maskLow) + " --- " +
                                 keys::DefaultDateTimeText(s_.clock.LocalNow(), s_.locale);
        HandleKeyEvent(handset, keys::KeyCodeForMask(static_cast<std::uint16_t>(maskHigh << 8 | maskLow)));
    }
    ui_.Memo2->InsertLinesAtTop(lines);
    ui_.Edit[9]->SetText(std::to_string(bank));
    ui_.Edit[10]->SetText(std::to_string(handset));
}
