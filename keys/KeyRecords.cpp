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
    for (std::size_t i = 0; i < records; ++i) {
        const wire::ChunkReader record(chunk.Bytes(i * kRecordSize, kRecordSize));
        const std::uint16_t bank = *record.Word(kBank);
        const std::uint16_t handset = *record.Word(kHandset);
        const std::uint8_t maskHigh = *record.Byte(kMask), maskLow = *record.Byte(kMask + 1);

        ui_.Memo2->InsertLineAtTop(std::to_string(handset) + ", " + keys::MaskText(maskHigh, maskLow) + " --- " +
                                   keys::DefaultDateTimeText(s_.clock.LocalNow(), s_.locale));
        HandleKeyEvent(handset, keys::KeyCodeForMask(static_cast<std::uint16_t>(maskHigh << 8 | maskLow)));
        ui_.Edit[9]->SetText(std::to_string(bank));
        ui_.Edit[10]->SetText(std::to_string(handset));
    }
}
