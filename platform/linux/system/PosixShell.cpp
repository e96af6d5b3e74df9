#include "platform/linux/system/PosixShell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::posix {

namespace {

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void RunGrandchild(const char* file, char* const argv[], int statusFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT})
        sigaction(sig, &dfl, nullptr);

    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
        if (devNull != STDIN_FILENO)
            close(devNull);
    }
    execv(file, argv);
    const int err = errno;
    (void)!write(statusFd, &err, sizeof err);
    _exit(127);
}

} // namespace

bool PosixShell::Execute(const std::string& file, const std::string& parameter)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0)
        return false;

    // Everything the children need is prepared before forking.
    std::string fileCopy = file;
    std::string paramCopy = parameter;
    char* argv[] = {fileCopy.data(), paramCopy.data(), nullptr};

    // The write end closes on a successful exec, so an empty read means started.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return false;

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    if (child == 0) {
        // The intermediate child leaves at once; the grandchild is adopted by
        // init (or a subreaper), which reaps it when it ends.
        close(status[0]);
        setsid();
        const pid_t grandchild = fork();
        if (grandchild == 0)
            RunGrandchild(fileCopy.c_str(), argv, status[1]);
        if (grandchild < 0) {
            const int err = errno;
            (void)!write(status[1], &err, sizeof err);
        }
        _exit(0);
    }

    ::close(status[1]);
    int rc;
    while (::waitpid(child, &rc, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    return n == 0;
}

} // namespace platform::posix
