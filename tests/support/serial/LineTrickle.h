// A machine line that never falls silent: a thread of its own writes the same
// bytes, without CR, to a pseudo-terminal's master every period until it is
// stopped (a machine sending without line ends, a loose cable, a busy line).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class LineTrickle {
public:
    // One byte every 50 ms, and 48 bytes every 50 ms: slower and faster than
    // the 100 ms of silence that ends a line.
    static constexpr std::chrono::milliseconds Period{50};
    static inline const std::string OneByte = "x";
    static inline const std::string Burst = std::string(48, 'x');

    LineTrickle(int masterFd, std::string chunk, std::chrono::milliseconds period = Period);
    ~LineTrickle();  // stops
    LineTrickle(const LineTrickle&) = delete;
    LineTrickle& operator=(const LineTrickle&) = delete;

    void Stop();
    // Chunks written so far.
    long Written() const { return written_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> written_{0};
    std::thread thread_;
};

// The lines a parameterized test runs on, each under its name:
//   INSTANTIATE_TEST_SUITE_P(Lines, Suite, TrickleLines(), TrickleLineName);
inline auto TrickleLines() { return testing::Values(LineTrickle::OneByte, LineTrickle::Burst); }
inline std::string TrickleLineName(const testing::TestParamInfo<std::string>& info) {
    return info.param == LineTrickle::OneByte ? "OneByteEvery50ms" : "FortyEightBytesEvery50ms";
}
