#include "harrowlin/core/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace harrowlin::agent {

WakeEvent::WakeEvent(std::string_view purpose) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_) return;
    if (purpose.empty()) throw std::system_error(errno, std::generic_category(), "eventfd");
    throw systemError("eventfd", purpose);
}

void WakeEvent::signal() noexcept {
    const std::uint64_t one = 1;
    // Fails only when the counter is at its limit, which leaves the descriptor readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::clear() noexcept {
    std::uint64_t count;
    // Fails only with EAGAIN, when there was nothing to take.
    [[maybe_unused]] const ssize_t read = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace harrowlin::agent
