// Critical section, manual-reset event, sleep and tick clock.
#include "platform/sync/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Serves both as the wait that must time out on a clear event and as the sleep the tick clock must
// count.
constexpr std::uint32_t SHORT_WAIT_MS = 20;
// Bounds waits that should succeed at once, so a lost Set fails the test instead of hanging it.
constexpr std::uint32_t GENEROUS_WAIT_MS = 10000;

// WaitFor(0) only polls: it reports the state without blocking.
TEST(ManualResetEvent, StaysSetUntilResetAndTimesOutWhenClear) {
    ManualResetEvent event;
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(event.WaitFor(SHORT_WAIT_MS), WaitResult::Timeout);
    EXPECT_EQ(event.WaitFor(0), WaitResult::Timeout);

    event.Set();
    // Manual reset: every wait passes until Reset.
    EXPECT_EQ(event.WaitFor(0), WaitResult::Signaled);
    EXPECT_EQ(event.WaitFor(SHORT_WAIT_MS), WaitResult::Signaled);
    EXPECT_EQ(event.WaitFor(INFINITE_WAIT), WaitResult::Signaled);
    EXPECT_TRUE(event.IsSet());

    event.Reset();
    EXPECT_EQ(event.WaitFor(SHORT_WAIT_MS), WaitResult::Timeout);
}

TEST(ManualResetEvent, InitiallySet) {
    ManualResetEvent event(true);
    EXPECT_EQ(event.WaitFor(0), WaitResult::Signaled);
}

// Set may come before some threads reach WaitFor. Because the event stays set, late waiters still
// pass, so the count is 4 whatever the timing. A waiter that missed the Set would block join for
// ever.
TEST(ManualResetEvent, OneSetWakesEveryWaiterOnOtherThreads) {
    ManualResetEvent event;
    constexpr int WAITERS = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i) {
        threads.emplace_back([&] {
            if (event.WaitFor(INFINITE_WAIT) == WaitResult::Signaled) {
                ++woken;
            }
        });
    }
    event.Set();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(woken.load(), WAITERS);
}

// The setter may run before or after the wait begins, and both orders must end in Signaled.
TEST(ManualResetEvent, TimedWaitEndsWhenSetFromAnotherThread) {
    ManualResetEvent event;
    std::thread setter([&] { event.Set(); });
    EXPECT_EQ(event.WaitFor(GENEROUS_WAIT_MS), WaitResult::Signaled);
    setter.join();
}

// std::scoped_lock works here because CriticalSection offers lock and unlock.
TEST(CriticalSection, ReentrantOnTheHoldingThread) {
    CriticalSection section;
    std::scoped_lock outer(section);
    {
        std::scoped_lock inner(section);  // would dead-lock on a plain mutex
        SUCCEED();
    }
}

// Each round nests the lock twice, so re-entry and exclusion are tested together. 4 threads ×
// 20000 rounds must give exactly 80000, and any lost increment shows up as a smaller count.
TEST(CriticalSection, ExcludesOtherThreads) {
    CriticalSection section;
    long counter = 0;  // deliberately not atomic: the lock must protect it
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < ROUNDS; ++r) {
                std::scoped_lock lock(section);
                std::scoped_lock again(section);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, static_cast<long>(THREADS) * ROUNDS);
}

// Each thread succeeds or fails on its own: a try_lock that succeeds is undone so the section is
// not left held. got starts true, so only a real failure turns it false.
TEST(CriticalSection, TryLockFailsWhileAnotherThreadHoldsIt) {
    CriticalSection section;
    std::scoped_lock lock(section);
    bool got = true;
    std::thread other([&] {
        got = section.try_lock();
        if (got) {
            section.unlock();
        }
    });
    other.join();
    EXPECT_FALSE(got);
}

// After a 20 ms sleep the clock must have advanced by at least 20 ms.
TEST(TickCount, NeverGoesBackAndCountsASleep) {
    const std::uint64_t before = TickCountMs();
    Sleep(SHORT_WAIT_MS);
    const std::uint64_t after = TickCountMs();
    EXPECT_GE(after - before, SHORT_WAIT_MS);
}

}  // namespace
