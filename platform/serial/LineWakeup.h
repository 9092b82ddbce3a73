// A wake-up that a port's waits watch beside the device: another thread signals
// it (a frame to write, a stop) and the port's current or next wait ends at
// once. It stays signalled until Clear, so a signal that comes before the wait
// starts is not lost.
//
// Backed by an eventfd. Without one (the process is out of descriptors) the
// waits look at it every NoDescriptorPollMs instead: slower, never stuck.
#pragma once

#include <atomic>
#include <chrono>

class LineWakeup {
public:
    static constexpr int NoDescriptorPollMs = 10;

    LineWakeup();
    LineWakeup(const LineWakeup&) = delete;
    LineWakeup& operator=(const LineWakeup&) = delete;
    ~LineWakeup();

    // Any thread.
    void Signal();
    void Clear();
    bool IsSignalled() const;

    // Waits until signalled or `limit` has passed (negative: no limit).
    // True when signalled.
    bool Wait(std::chrono::milliseconds limit) const;

    // For the port's poll: the descriptor that turns readable while signalled
    // (-1 when there is none).
    int Descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> signalled_{false};  // the state when there is no descriptor
};
