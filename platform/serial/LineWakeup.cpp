// LineWakeup on an eventfd: readable while signalled, emptied by Clear.
#include "platform/serial/LineWakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

LineWakeup::LineWakeup() {
    // Starts the counter at zero, non-blocking so that Signal and Clear never stall; on failure
    // fd_ stays negative and every method falls back to signalled_.
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) {
        LogWarning(std::string("port wake-up without a descriptor, polling instead: ") + std::strerror(errno));
    }
}

LineWakeup::~LineWakeup() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LineWakeup::Signal() {
    if (fd_ < 0) {
        signalled_.store(true);
        return;
    }
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is full, which is signalled all the same.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void LineWakeup::Clear() {
    if (fd_ < 0) {
        signalled_.store(false);
        return;
    }
    // One read of a non-semaphore eventfd returns the whole count and resets it to zero, so a
    // single Clear undoes any number of Signals; EAGAIN on an empty counter is simply left.
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool LineWakeup::IsSignalled() const {
    if (fd_ < 0) {
        return signalled_.load();
    }
    // A zero timeout only looks: readable exactly while the counter is above zero.
    pollfd watch{fd_, POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0;
}

bool LineWakeup::Wait(milliseconds limit) const {
    const bool endless = limit.count() < 0;
    const auto end = endless ? Clock::time_point::max() : Clock::now() + limit;
    for (;;) {
        if (IsSignalled()) {
            return true;
        }
        const auto now = Clock::now();
        if (!endless && now >= end) {
            return false;
        }
        // Rounded up so that poll never returns before `end`; -1 tells poll to wait without limit.
        long long waitMs = endless ? -1 : std::chrono::ceil<milliseconds>(end - now).count();
        if (fd_ < 0) {
            // Without a descriptor the thread sleeps in steps of at most NoDescriptorPollMs: a 25
            // ms limit sleeps 10, 10, then 5.
            if (waitMs < 0 || waitMs > NoDescriptorPollMs) {
                waitMs = NoDescriptorPollMs;
            }
            std::this_thread::sleep_for(milliseconds(waitMs));
            continue;
        }
        pollfd watch{fd_, POLLIN, 0};
        // EINTR and an early wake-up both go round again.
        (void)::poll(&watch, 1, waitMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(waitMs));
    }
}
