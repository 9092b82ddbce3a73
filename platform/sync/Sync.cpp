// Manual-reset event, sleep and tick clock on the standard library.
#include "platform/sync/Sync.h"

#include <chrono>
#include <thread>

// Notifies after the lock is released, so woken waiters do not block on a mutex still held; the
// wait predicates re-check set_, so spurious wakeups are ignored.
void ManualResetEvent::Set() {
    {
        std::scoped_lock lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

// No notify is needed: waiters only wait for set_ to turn true.
void ManualResetEvent::Reset() {
    std::scoped_lock lock(mutex_);
    set_ = false;
}

bool ManualResetEvent::IsSet() const {
    std::scoped_lock lock(mutex_);
    return set_;
}

WaitResult ManualResetEvent::WaitFor(std::uint32_t milliseconds) {
    std::unique_lock lock(mutex_);
    // INFINITE_WAIT is checked first because wait_for with 0xFFFFFFFF ms would give up after about
    // 49.7 days.
    if (milliseconds == INFINITE_WAIT) {
        changed_.wait(lock, [this] { return set_; });
        return WaitResult::Signaled;
    }
    // The predicate is tested before any wait, so an event that is already set returns at once; on
    // timeout its last value decides.
    const bool signaled =
        changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
    return signaled ? WaitResult::Signaled : WaitResult::Timeout;
}

void Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
