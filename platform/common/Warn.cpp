#include "platform/Warn.h"

#include <cstdio>
#include <mutex>

namespace platform {

// Allocates nothing: it is also how an error that could not even be shown
// in its box (out of memory) is told.
void Warn(std::string_view text) noexcept
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    std::fputs("settool: ", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace platform
