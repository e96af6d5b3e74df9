#pragma once
// One key press as a key record reports it, its line in the event log, and
// where it goes: shown in the window, passed on to a companion, or the cue to
// start the companion.
//
// Key record, 12 bytes (lead and kind are checked on a chunk's first record
// only, by the decoder of received chunks):
//   0 lead B4 | 1 length | 2 kind 30 | 3-4 bank | 5-6 handset | 7-8 unused |
//   9-10 key mask | 11 unused          (two-byte fields high byte first)
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace keys {

struct KeyPress {
    std::uint16_t bank = 0;
    std::uint16_t handset = 0;
    std::uint16_t mask = 0;
    char keyCode = 0; // kNoKey unless the mask is exactly one known key
};

KeyPress DecodeKeyRecord(std::span<const std::uint8_t, 12> record);
// The record a receiver sends for a press; the unused bytes are 0. For the
// simulator, the tests and the benchmarks, which must speak as the receiver.
std::array<std::uint8_t, 12> EncodeKeyRecord(std::uint16_t bank, std::uint16_t handset, std::uint16_t mask);

// "handset, MASK --- date time": the mask as four upper-case hex digits.
std::string LogLine(const KeyPress& press, const std::string& dateTime);

enum class Route {
    Show, // the window is in view: caption and Lab Test cell
    Forward, // the window is hidden: to a companion window
    Launch, // handset 0's F2 while hidden and no companion is listed
};

Route RouteKeyPress(bool windowVisible, std::uint16_t handset, char keyCode, std::size_t companionCount);

// Lab Test cells exist for handsets 1 to 50.
inline constexpr int kCells = 50;
inline bool HasCell(std::uint16_t handset) { return handset >= 1 && handset <= kCells; }

} // namespace keys
