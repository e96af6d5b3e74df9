/*
 * Gives serial-port tests both ends they need: raw bytes on the line and control over when posted
 * callbacks run. A test hands SlavePath to the port and a Poster to whatever must report to the
 * main thread, then calls Open, which pumps the queue until the outcome arrives. After that, Send
 * and Receive move bytes through the master, while the Run methods execute queued callbacks on the
 * calling thread. Nothing posted runs until one of them is called.
 */
#pragma once
// A pseudo-terminal plays the receiver: the port under test opens the slave
// path, the test talks through the master. MainQueue stands in for the
// main thread's event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/Errors.h"
#include "tests/support/TempDir.h"
#include "platform/SerialPort.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace serialtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Pty {
public:
    // Failures are recorded as test failures, not thrown, so the object still exists afterwards,
    // possibly with master_ at -1 or an empty slave path.
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            ADD_FAILURE() << "cannot create a pseudo-terminal: " << std::strerror(errno);
        const char* name = master_ >= 0 ? ::ptsname(master_) : nullptr;
        if (name)
            slavePath_ = name;
        // Send and Receive wait in poll with a limit of their own; a blocking master could hold
        // them inside write or read instead.
        if (master_ >= 0 && ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0)
            ADD_FAILURE() << "cannot make the master non-blocking";
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    int Master() const { return master_; }

    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        // The -1 makes a second call harmless, so a test may hang up early and still let the
        // destructor run.
        master_ = -1;
    }

    // Writes all of it, waiting for room as the port's reader drains the line.
    void Send(const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // The poll result is not needed: room, timeout or interruption all lead back to
                // another write from `done`. There is no overall deadline, so something must drain
                // the slave side.
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                ADD_FAILURE() << "write to the master failed: " << std::strerror(errno);
                return;
            }
        }
    }
    void Send(const std::string& s) { Send(ToBytes(s)); }

    // Reads what the port sends until `wanted` bytes came or `limit` passed.
    Bytes Receive(std::size_t wanted, std::chrono::milliseconds limit = 2000ms)
    {
        // The result can be shorter than `wanted` after a timeout, or longer, since a read takes
        // whatever is there: with wanted = 1 and 5 bytes waiting, all 5 are returned.
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break; // EIO: the slave side is closed and drained
        }
        return got;
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

class MainQueue {
public:
    std::function<void(std::function<void()>)> Poster()
    {
        // The poster holds a pointer to this queue, so the queue must outlive every copy of it.
        // Posting is allowed from any thread.
        return [this](std::function<void()> f) {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(f));
        };
    }

    std::size_t Pending()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

    // One event, as one turn of an event loop handles it; false when none.
    bool RunOne()
    {
        std::function<void()> f;
        {
            // The lock ends with this block, before f runs: an event that posts another would
            // otherwise deadlock on the non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty())
                return false;
            f = std::move(queue_.front());
            queue_.pop_front();
        }
        f();
        return true;
    }

    void RunPending()
    {
        // Events posted by the events run here are handled too; it returns only on finding the
        // queue empty.
        for (;;) {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty())
                    return;
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            f();
        }
    }

    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Events run before `done` is asked, and `done` before the clock, so even a zero limit
            // handles what is already queued.
            RunPending();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    void RunFor(std::chrono::milliseconds span)
    {
        RunUntil([] { return false; }, span);
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

// Opens as the program does: StartComm, then the main thread runs until the
// outcome arrives. Throws the CommError the open reported.
inline void Open(platform::SerialPort& port, MainQueue& queue)
{
    std::optional<platform::CommError> failure;
    bool told = false;
    port.SetOnOpened([&](const platform::CommError* f) {
        told = true;
        if (f)
            failure = *f;
    });
    try {
        port.StartComm();
    } catch (...) {
        // The handler refers to locals of this function, so it is removed on every way out, before
        // they go out of scope.
        port.SetOnOpened({});
        throw;
    }
    const bool done = queue.RunUntil([&] { return told; }, 10000ms);
    port.SetOnOpened({});
    if (!done)
        throw std::runtime_error("the open never told its outcome");
    if (failure)
        throw *failure;
}

using testsupport::TempDir;

} // namespace serialtest
