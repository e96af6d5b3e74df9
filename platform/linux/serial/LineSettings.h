#pragma once
// Line settings of an open serial port. Kept apart from the port class: the
// kernel's termios2 (needed for a speed outside the Bxxx table) clashes with
// glibc's <termios.h>, so only LineSettings.cpp sees it.
#include <optional>

namespace platform::posix {

// errno of each refused step, 0 when it took effect. Nothing here is fatal:
// pseudo-terminals refuse the modem lines, some adapters refuse odd speeds.
struct LineSettingsOutcome {
    int speedError = 0; // the custom speed (the raw mode is then applied at the old speed)
    int modeError = 0; // raw 8N1 without flow control
    int modemLinesError = 0; // asserting DTR and RTS
};

// What a port held before the program set it up, to give back on closing:
// the kernel's termios2 kept as bytes (its type cannot be named here) and the
// DTR and RTS lines. A part the driver would not tell is not given back.
struct SavedLineSettings {
    bool haveTermios = false;
    alignas(8) unsigned char termios[64] = {};
    bool haveModemLines = false;
    int modemLines = 0; // TIOCM_* bits as read
};
SavedLineSettings SaveLineSettings(int fd);
// Puts back what SaveLineSettings read, at once (pending output is not
// waited for). Refusals are ignored: a hung-up or unplugged device refuses
// everything, and the port is closed either way.
void RestoreLineSettings(int fd, const SavedLineSettings& saved);

// baud through BOTHER; 8 data bits, no parity, 1 stop bit, raw in both
// directions, no flow control, CLOCAL|CREAD; then DTR and RTS on.
LineSettingsOutcome ApplyLineSettings(int fd, unsigned baud);

// What the driver holds now, for checks and diagnostics.
struct LineState {
    unsigned outputSpeed = 0;
    unsigned inputSpeed = 0;
    bool eightDataBits = false;
    bool parity = false;
    bool twoStopBits = false;
    bool hardwareFlow = false;
    bool softwareFlow = false;
    bool localAndReceiverOn = false; // CLOCAL and CREAD
    bool raw = false; // no input, output or local processing at all
};
// nullopt when the driver refuses to tell (not a terminal).
std::optional<LineState> ReadLineState(int fd);

} // namespace platform::posix
