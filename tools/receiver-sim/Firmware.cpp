/*
 * Builds the byte frames with which the simulated receiver answers the host. Reply picks the
 * answer by the frame's third byte and keeps the state that links one frame to the next: the
 * channel and bank last set, and the challenge last issued. The static builders need no such
 * state, so key records and acknowledgements can also be sent unasked. Each finished frame is
 * sealed last, because the check byte covers everything before it.
 */
#include "tools/receiver-sim/Firmware.h"

#include "keys/KeyPress.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "link/AnswerMix.h"
#include "link/Frames.h"

namespace sim {

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this file.
const std::uint8_t kHostLead = settool::link::kHostLead;

namespace {
void Seal(Bytes& frame) { frame.push_back(settool::link::CheckByte(frame)); }

// Lead, length, kind and payload, then the check byte.
Bytes ReceiverFrame(std::uint8_t kind, std::initializer_list<std::uint8_t> payload)
{
    Bytes out;
    out.reserve(payload.size() + 4);
    out.push_back(settool::link::kReceiverLead);
    // Counts kind, payload and check byte, but not the lead or itself: a channel acknowledgement
    // says 3 and is 5 bytes long.
    out.push_back(static_cast<std::uint8_t>(payload.size() + 2));
    out.push_back(kind);
    for (const std::uint8_t b : payload)
        out.push_back(b);
    Seal(out);
    return out;
}
} // namespace

bool Firmware::CheckByteOk(const Bytes& frame)
{
    // The size test comes first, so an empty frame never reaches the subtraction or back().
    return frame.size() >= 3 && settool::link::CheckByte(std::span(frame).first(frame.size() - 1)) == frame.back();
}

bool Firmware::IsNoise(std::uint8_t b)
{
    return b != settool::link::kReceiverLead && b != settool::link::kind::InfoReply &&
        b != settool::link::kind::Challenge;
}

Bytes Firmware::KeyRecord(std::uint16_t handset, std::uint16_t mask, std::uint16_t bank)
{
    // The receiver fills the last byte with its check byte, which the tool
    // does not read.
    const auto record = keys::EncodeKeyRecord(bank, handset, mask);
    // The encoder takes the bank first, unlike this method. Its last byte is dropped so that Seal
    // can put the check byte there.
    Bytes r(record.begin(), record.end() - 1);
    Seal(r);
    return r;
}

Bytes Firmware::HostChannelAck(std::uint8_t channel)
{
    return ReceiverFrame(settool::link::kind::HostChannelAck, {channel});
}

Bytes Firmware::HostBankAck(std::uint16_t bank)
{
    return ReceiverFrame(settool::link::kind::HostBankAck,
                         {static_cast<std::uint8_t>(bank >> 8), static_cast<std::uint8_t>(bank & 0xFF)});
}

// Does not verify the check byte; the caller does that beforehand with CheckByteOk.
Bytes Firmware::Reply(const Bytes& frame, std::mt19937& rng)
{
    const settool::link::ChunkReader in(frame);
    const auto kind = in.Byte(2);
    if (!kind)
        return {};
    Bytes out{settool::link::kReceiverLead, 0};
    switch (*kind) {
    case settool::link::kind::Probe:
        out.push_back(settool::link::kind::InfoReply);
        // Zero-fills the fields not set below. Sealed, the reply is 23 bytes with a length byte of
        // 21.
        out.resize(22, 0);
        out[3] = 0x01; // firmware 1.07
        out[4] = 0x07;
        out[16] = static_cast<std::uint8_t>(bank_ >> 8);
        out[17] = static_cast<std::uint8_t>(bank_ & 0xFF);
        out[18] = channel_;
        out[20] = noHandshake_ ? 1 : 0;
        break;
    case settool::link::kind::AuthStart: {
        out.push_back(settool::link::kind::Challenge);
        std::array<std::uint8_t, 10> challenge{};
        for (auto& c : challenge)
            c = static_cast<std::uint8_t>(rng() & 0xFF);
        // Kept for the Answer case; a further AuthStart replaces it.
        challenge_ = challenge;
        out.insert(out.end(), challenge.begin(), challenge.end());
        break;
    }
    case settool::link::kind::Answer: {
        bool accept = verdict_ == Verdict::Always;
        // Ten answer bytes from offset 3 end at 13. Without an earlier AuthStart there is nothing
        // to compare, and the answer is refused.
        if (verdict_ == Verdict::Right && challenge_ && in.Has(13)) {
            const auto expected = settool::link::AnswerChallenge(*challenge_);
            const auto given = in.Bytes(3, 10);
            accept = std::equal(expected.begin(), expected.end(), given.begin(), given.end());
        }
        if (!accept)
            return {};
        out.push_back(settool::link::kind::AuthAccepted);
        break;
    }
    case settool::link::kind::SetHostChannel:
        if (!in.Has(5))
            return {};
        // Stored before acknowledging, so a later Probe reports the new channel. The
        // acknowledgement is already sealed and must skip the common ending.
        channel_ = *in.Byte(3);
        return HostChannelAck(channel_);
    case settool::link::kind::SetHostBank:
        if (!in.Has(6))
            return {};
        bank_ = *in.Word(3);
        return HostBankAck(bank_);
    case settool::link::kind::SetHandsetChannel: out.push_back(settool::link::kind::HandsetChannelAck); break;
    case settool::link::kind::SetHandsetBankId: out.push_back(settool::link::kind::HandsetBankIdAck); break;
    default: // Release and anything unknown: no reply
        return {};
    }
    out[1] = static_cast<std::uint8_t>(out.size() - 1); // kind, payload and the check byte to come
    Seal(out);
    return out;
}

} // namespace sim
