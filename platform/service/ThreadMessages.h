// A thread's own message queue, as the service thread uses it: controls are
// posted to it from the dispatcher's thread and taken one at a time by the
// thread that owns it. Only thread messages exist here (no windows).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace svc {

inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_USER = 0x0400;

struct ThreadMessage {
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

class ThreadMessageQueue {
public:
    ThreadMessageQueue() = default;
    ThreadMessageQueue(const ThreadMessageQueue&) = delete;
    ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

    // Any thread; never blocks.
    void Post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    // Waits for the next message; false when it is WM_QUIT.
    bool Get(ThreadMessage& out);
    // Takes the next message when there is one; false when the queue is empty.
    bool Peek(ThreadMessage& out);
    // Waits until a message is queued, without taking it.
    void WaitForMessage();

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<ThreadMessage> queue_;
};

}  // namespace svc
