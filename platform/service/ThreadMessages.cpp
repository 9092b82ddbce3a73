// The service thread's message queue.
#include "platform/service/ThreadMessages.h"

namespace svc {

void ThreadMessageQueue::Post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::scoped_lock lock(mutex_);
    queue_.push_back(ThreadMessage{message, wParam, lParam});
    // notify_all wakes every waiter, a Get and a WaitForMessage alike.
    posted_.notify_all();
}

bool ThreadMessageQueue::Get(ThreadMessage& out) {
    std::unique_lock lock(mutex_);
    // Waits without limit; only a posted message ends the wait.
    posted_.wait(lock, [this] { return !queue_.empty(); });
    out = queue_.front();
    queue_.pop_front();
    // A WM_QUIT is still removed and copied to out; only the return value marks it.
    return out.message != WM_QUIT;
}

void ThreadMessageQueue::WaitForMessage() {
    std::unique_lock lock(mutex_);
    // The message stays queued for the following Get or Peek.
    posted_.wait(lock, [this] { return !queue_.empty(); });
}

bool ThreadMessageQueue::Peek(ThreadMessage& out) {
    std::scoped_lock lock(mutex_);
    if (queue_.empty()) {
        return false;
    }
    out = queue_.front();
    queue_.pop_front();
    return true;
}

}  // namespace svc
