#pragma once
// Standard input of a simulator started in the background of an interactive
// shell: the terminal belongs to the foreground job, and a read would stop
// the simulator (SIGTTIN) in the middle of its part. It reads its terminal
// only while it is the foreground job, and otherwise leaves it alone.
#ifndef _WIN32
#include <csignal>

#include <unistd.h>

namespace sim {

// A read from standard input now would be another job's: leave it.
inline bool StdinIsAnotherJobsTerminal()
{
    if (!::isatty(STDIN_FILENO))
        return false;
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground != ::getpgrp();
}

// Between the look and the read the shell may move the job to the
// background: the read then fails (EIO) instead of stopping the process.
inline void KeepRunningInTheBackground() { ::signal(SIGTTIN, SIG_IGN); }

// How often a background simulator looks whether it has become the
// foreground job (fg), in milliseconds.
inline constexpr int kForegroundCheckMs = 250;

} // namespace sim
#endif
