#pragma once
// What the receiver answers to the host's frames, apart from the plumbing of
// the pseudo-terminal and the command line.
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class Verdict { Right, Never, Always };

extern const std::uint8_t kHostLead;

class Firmware {
public:
    Firmware(std::uint8_t channel, std::uint16_t bank, bool noHandshake, Verdict verdict)
        : channel_(channel), bank_(bank), noHandshake_(noHandshake), verdict_(verdict)
    {
    }

    // A host frame whose last byte is the XOR of the bytes before it.
    static bool CheckByteOk(const Bytes& frame);
    // True for bytes that cannot make a chunk look like any reply: never a
    // receiver lead byte, and never a kind the tool takes without one.
    static bool IsNoise(std::uint8_t b);

    // The reply to one whole host frame; empty when the receiver says nothing.
    Bytes Reply(const Bytes& frame, std::mt19937& rng);

    // One 12-byte key record.
    static Bytes KeyRecord(std::uint16_t handset, std::uint16_t mask, std::uint16_t bank);
    // The acknowledgements of Set Host Channel and Set Host Bank, carrying
    // the value the receiver now has.
    static Bytes HostChannelAck(std::uint8_t channel);
    static Bytes HostBankAck(std::uint16_t bank);

    std::uint16_t Bank() const { return bank_; }

private:
    std::uint8_t channel_;
    std::uint16_t bank_;
    bool noHandshake_;
    Verdict verdict_;
    std::optional<std::array<std::uint8_t, 10>> challenge_;
};

} // namespace sim
