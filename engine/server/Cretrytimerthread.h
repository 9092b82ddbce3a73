// A wake-up call for a server link: after a pause it posts one message to the
// link's window, so that work the link keeps for later (a result upload the
// server did not take) is taken up again on the main thread. One pending
// wake-up at a time; a new one replaces it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/messages/Messages.h"
#include "platform/thread/Thread.h"

class RetryTimerThread : public TThread {
public:
    // Posts `message` (wParam 0, lParam 0) to `window`; the window stays the
    // caller's (a post to a released window is dropped). Made suspended.
    RetryTimerThread(WindowHandle window, unsigned message, std::string name);
    ~RetryTimerThread() override;

    // The message goes out once, `milliseconds` from now; an earlier wake-up
    // not yet posted is replaced. Any thread.
    void WakeIn(std::uint32_t milliseconds);
    // Ends the thread; nothing more is posted.
    void Stop();

protected:
    void Execute() override;

private:
    using Clock = std::chrono::steady_clock;

    const WindowHandle window_;
    const unsigned message_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> due_;
    bool stopping_ = false;
};
