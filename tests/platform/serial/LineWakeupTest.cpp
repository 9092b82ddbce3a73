// The port's wake-up: a signal from another thread ends a wait, and a signal
// given before the wait is kept for it.
#include "platform/serial/LineWakeup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto SHORT_WAIT = 50ms;
constexpr auto NO_LIMIT = std::chrono::milliseconds(-1);

TEST(LineWakeup, SignalStaysUntilCleared) {
    LineWakeup wake;
    EXPECT_FALSE(wake.IsSignalled());
    wake.Signal();
    wake.Signal();
    EXPECT_TRUE(wake.IsSignalled());
    EXPECT_TRUE(wake.Wait(NO_LIMIT)) << "a signal given before the wait ends it at once";
    EXPECT_TRUE(wake.IsSignalled()) << "waiting does not take the signal";
    wake.Clear();
    EXPECT_FALSE(wake.IsSignalled()) << "one Clear takes any number of signals";
    wake.Clear();
    EXPECT_FALSE(wake.IsSignalled());
}

TEST(LineWakeup, WaitEndsAtItsLimitWithoutASignal) {
    LineWakeup wake;
    const auto start = Clock::now();
    EXPECT_FALSE(wake.Wait(SHORT_WAIT));
    EXPECT_GE(Clock::now() - start, SHORT_WAIT);
    EXPECT_FALSE(wake.Wait(0ms));
}

TEST(LineWakeup, SignalFromAnotherThreadEndsAnEndlessWait) {
    LineWakeup wake;
    auto waiter = std::async(std::launch::async, [&] { return wake.Wait(NO_LIMIT); });
    std::this_thread::sleep_for(SHORT_WAIT);  // let the wait begin (not the check)
    wake.Signal();
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

}  // namespace
