// The receiver's replies that establish the connection: its information, the
// identification challenge, and its acceptance.
#include "app/MainUnit.h"

namespace {
constexpr std::size_t kInfoBank = 16;
constexpr std::size_t kInfoChannel = 18;
constexpr std::size_t kInfoHandshakeDone = 20;
constexpr std::size_t kChallengeBytes = 3;
} // namespace

void TMainForm::InfoReply(const wire::ChunkReader& chunk)
{
    AwaitingReply = false;
    Connected = true;
    if (*chunk.Byte(kInfoHandshakeDone) != 0) {
        BroadcastReceiverConnected();
        // This receiver needs no handshake, so no acceptance will follow to
        // update the display.
        ShowConnected();
    } else {
        Send(wire::kAuthStartFrame);
    }
    const std::string channel = std::to_string(*chunk.Byte(kInfoChannel));
    ui_.Edit[7]->SetText(channel);
    ui_.Edit[1]->SetText(channel);
    ui_.Edit[8]->SetText(std::to_string(*chunk.Word(kInfoBank)));
}

void TMainForm::Challenge(const wire::ChunkReader& chunk)
{
    std::array<std::uint8_t, 10> challenge{};
    const auto bytes = chunk.Bytes(kChallengeBytes, challenge.size());
    std::copy(bytes.begin(), bytes.end(), challenge.begin());
    Send(wire::AnswerFrame(wire::AnswerChallenge(challenge, answerMix_)));
}

void TMainForm::AuthAccepted(const wire::ChunkReader&)
{
    BroadcastReceiverConnected();
    AwaitingReply = false;
    Connected = true;
    ShowConnected();
}
