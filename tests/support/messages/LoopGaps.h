// How freely the main loop turns: a timer of the loop notes the longest pause
// between its ticks, so work that holds the main thread shows as a gap.
#pragma once

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace test_loop {

class LoopGaps {
public:
    using Clock = std::chrono::steady_clock;

    // Ticks every `period` from now on, while the loop runs.
    explicit LoopGaps(std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            ++ticks_;
        });
        timer_.start(period);
    }

    void Stop() { timer_.stop(); }
    Clock::duration Longest() const { return longest_; }
    long long LongestMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count(); }
    int Ticks() const { return ticks_; }

private:
    QTimer timer_;
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
    int ticks_ = 0;
};

}  // namespace test_loop
