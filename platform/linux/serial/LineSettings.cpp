#include "platform/linux/serial/LineSettings.h"

// Only the kernel's view of termios here (see the header): no <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace platform::posix {

namespace {

constexpr tcflag_t kInputProcessing = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
    IUCLC | IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
constexpr tcflag_t kLocalProcessing = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | TOSTOP;

void MakeRaw8N1(termios2& t)
{
    t.c_iflag &= ~kInputProcessing;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~kLocalProcessing;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // Reads are driven by poll() on a non-blocking descriptor; these only
    // matter to a blocking read, where one byte is enough to return.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int SetTermios(int fd, const termios2& t) { return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno; }

} // namespace

static_assert(sizeof(termios2) <= sizeof(SavedLineSettings::termios), "termios2 does not fit its saved form");
static_assert(alignof(termios2) <= 8, "termios2 needs a stricter alignment");

SavedLineSettings SaveLineSettings(int fd)
{
    SavedLineSettings saved;
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) == 0) {
        std::memcpy(saved.termios, &t, sizeof t);
        saved.haveTermios = true;
    }
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
        saved.modemLines = lines;
        saved.haveModemLines = true;
    }
    return saved;
}

void RestoreLineSettings(int fd, const SavedLineSettings& saved)
{
    if (saved.haveModemLines) {
        // Only the two lines ApplyLineSettings raises; the others are inputs
        // or belong to the driver.
        int off = ~saved.modemLines & (TIOCM_DTR | TIOCM_RTS);
        int on = saved.modemLines & (TIOCM_DTR | TIOCM_RTS);
        if (off != 0)
            (void)ioctl(fd, TIOCMBIC, &off);
        if (on != 0)
            (void)ioctl(fd, TIOCMBIS, &on);
    }
    if (saved.haveTermios) {
        termios2 t{};
        std::memcpy(&t, saved.termios, sizeof t);
        // TCSETS2, not TCSETSW2: waiting for the output to drain could wait
        // for ever on a line held by flow control.
        (void)ioctl(fd, TCSETS2, &t);
    }
}

LineSettingsOutcome ApplyLineSettings(int fd, unsigned baud)
{
    LineSettingsOutcome outcome;
    termios2 original{};
    if (ioctl(fd, TCGETS2, &original) != 0) {
        outcome.speedError = outcome.modeError = errno;
    } else {
        termios2 wanted = original;
        MakeRaw8N1(wanted);
        wanted.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
        wanted.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        wanted.c_ispeed = baud;
        wanted.c_ospeed = baud;
        if (int error = SetTermios(fd, wanted); error != 0) {
            // A driver that will not take the speed may still take raw mode,
            // which matters more: without it line bytes get translated.
            outcome.speedError = error;
            termios2 rawOnly = original;
            MakeRaw8N1(rawOnly);
            outcome.modeError = SetTermios(fd, rawOnly);
        }
    }

    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &lines) != 0)
        outcome.modemLinesError = errno;
    return outcome;
}

std::optional<LineState> ReadLineState(int fd)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return std::nullopt;
    LineState s;
    s.outputSpeed = t.c_ospeed;
    s.inputSpeed = t.c_ispeed;
    s.eightDataBits = (t.c_cflag & CSIZE) == CS8;
    s.parity = (t.c_cflag & PARENB) != 0;
    s.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    s.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
    s.softwareFlow = (t.c_iflag & (IXON | IXOFF)) != 0;
    s.localAndReceiverOn = (t.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD);
    s.raw = (t.c_iflag & kInputProcessing) == 0 && (t.c_oflag & OPOST) == 0 && (t.c_lflag & kLocalProcessing) == 0;
    return s;
}

} // namespace platform::posix
