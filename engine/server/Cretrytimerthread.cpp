// The wake-up call of a server link (see the header).
#include "engine/server/Cretrytimerthread.h"

#include <utility>

RetryTimerThread::RetryTimerThread(WindowHandle window, unsigned message, std::string name)
    : window_(window), message_(message)
{
    SetName(std::move(name));
    SetPriority(tpLowest);
}

RetryTimerThread::~RetryTimerThread()
{
    Stop();
    WaitFor();
}

void RetryTimerThread::WakeIn(std::uint32_t milliseconds)
{
    {
        std::scoped_lock lock(lock_);
        // A new time replaces the pending one: WakeIn(100) followed at once by WakeIn(5000) gives
        // one message, about 5 s later.
        due_ = Clock::now() + std::chrono::milliseconds(milliseconds);
    }
    changed_.notify_all();
}

void RetryTimerThread::Stop()
{
    Terminate();
    {
        std::scoped_lock lock(lock_);
        // Set under the lock, so the waiting thread cannot check the flag and then miss the
        // notification.
        stopping_ = true;
    }
    changed_.notify_all();
}

void RetryTimerThread::Execute()
{
    std::unique_lock lock(lock_);
    while (!stopping_) {
        if (!due_) {
            changed_.wait(lock, [this] { return stopping_ || due_.has_value(); });
            continue;
        }
        const Clock::time_point due = *due_;
        if (Clock::now() < due) {
            // Woken early by a new wake-up or by Stop: look again.
            changed_.wait_until(lock, due);
            continue;
        }
        // Cleared before posting, so each WakeIn gives at most one message; the lock is released
        // around PostMessage so WakeIn and Stop do not wait for it.
        due_.reset();
        lock.unlock();
        PostMessage(window_, message_, 0, 0);
        lock.lock();
    }
}
