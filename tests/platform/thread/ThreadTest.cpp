// The worker-thread base: start, terminate, wait, priority, errors in Execute.
#include "tests/support/log/LogCapture.h"
#include "platform/thread/Thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/sync/Sync.h"

namespace {

// Bounds waits that should end at once, so a broken thread fails the test instead of hanging it.
constexpr std::uint32_t GENEROUS_WAIT_MS = 10000;
// The highest nice value Linux allows, used for tpLowest.
constexpr int LOWEST_NICE = 19;

// Collects log lines while alive.
// Loops until terminated, counting passes; signals its first pass.
class LoopThread : public TThread {
public:
    ManualResetEvent FirstPass;
    std::atomic<int> Passes{0};
    // -100 is below any nice value getpriority reports, so it shows whether Execute stored a
    // reading at all.
    std::atomic<int> Nice{-100};

protected:
    // errno is cleared because getpriority can return -1 as a real value. The reading is taken for
    // the worker's own thread id, since the test compares per-thread nice values. The 7 set here
    // is what WaitFor must return.
    void Execute() override {
        errno = 0;
        Nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
        while (!Terminated()) {
            ++Passes;
            FirstPass.Set();
            Sleep(1);
        }
        SetReturnValue(7);
    }
};

class ThrowingThread : public TThread {
public:
    bool Throws = true;

protected:
    // Both branches end Execute by throwing: a std::exception with a message, or an int.
    void Execute() override {
        if (Throws) {
            throw std::runtime_error("port vanished");
        }
        throw 42;  // not an std::exception
    }
};

// A second Start returns false. WaitFor hands back Execute's return value 7, and calling it again
// returns the same value at once.
TEST(TThread, CreatedSuspendedRunsAfterStartAndEndsOnTerminate) {
    LoopThread thread;
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(thread.Passes.load(), 0);

    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());  // a second Start does nothing
    ASSERT_EQ(thread.FirstPass.WaitFor(GENEROUS_WAIT_MS), WaitResult::Signaled);

    thread.Terminate();
    EXPECT_TRUE(thread.Terminated());
    EXPECT_EQ(thread.WaitFor(), 7);
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(thread.WaitFor(), 7);  // a second WaitFor returns at once
}

// A thread that never started has nothing to wait for, and its result is 0.
TEST(TThread, WaitForWithoutStartReturnsAtOnce) {
    LoopThread thread;
    EXPECT_EQ(thread.WaitFor(), 0);
}

// Execute checks Terminated before its first pass, so a Terminate before Start gives zero passes.
TEST(TThread, TerminateBeforeStartMeansNoPass) {
    LoopThread thread;
    thread.Terminate();
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(thread.Passes.load(), 0);
}

// The priority is set before Start and read inside each worker. The main thread's own nice value
// must stay as it was.
TEST(TThread, LowestPriorityRaisesTheNiceValueOfThatThreadOnly) {
    errno = 0;
    const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    LoopThread lowest;
    lowest.SetPriority(tpLowest);
    EXPECT_EQ(lowest.Priority(), tpLowest);
    LoopThread normal;
    lowest.Start();
    normal.Start();
    ASSERT_EQ(lowest.FirstPass.WaitFor(GENEROUS_WAIT_MS), WaitResult::Signaled);
    ASSERT_EQ(normal.FirstPass.WaitFor(GENEROUS_WAIT_MS), WaitResult::Signaled);
    lowest.Terminate();
    normal.Terminate();
    lowest.WaitFor();
    normal.WaitFor();

    // Raising the nice value is always allowed.
    EXPECT_EQ(lowest.Nice.load(), LOWEST_NICE);
    EXPECT_EQ(normal.Nice.load(), mainNice);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), mainNice);
}

// A fresh capture each round must hold exactly one line naming the thread. Only the std::exception
// case also carries a message to check.
TEST(TThread, AnExceptionEndsOnlyThatThreadWithALogLine) {
    for (const bool standard : {true, false}) {
        LogCapture log;
        ThrowingThread thread;
        thread.Throws = standard;
        thread.SetName("COM7");
        thread.Start();
        thread.WaitFor();
        EXPECT_TRUE(thread.Terminated());
        EXPECT_FALSE(thread.Running());
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("COM7"), std::string::npos) << lines[0];
        if (standard) {
            EXPECT_NE(lines[0].find("port vanished"), std::string::npos) << lines[0];
        }
    }
}

// Uses nothing of its own, so the base's last-resort stop is safe to show.
std::atomic<bool> bareThreadLooping{false};
class BareThread : public TThread {
protected:
    void Execute() override {
        bareThreadLooping.store(true);
        while (!Terminated()) {
            Sleep(1);
        }
    }
};

// The thread is destroyed while it still loops. That must log exactly one line saying it still
// ran.
TEST(TThread, DestroyingARunningThreadStopsItAndSaysSo) {
    LogCapture log;
    {
        BareThread thread;
        thread.Start();
        // Execute must have been entered before the derived part goes.
        const std::uint64_t limit = TickCountMs() + GENEROUS_WAIT_MS;
        // Polls with a bound, so a thread that never enters Execute fails the assertion instead of
        // hanging.
        while (!bareThreadLooping.load() && TickCountMs() < limit) {
            Sleep(1);
        }
        ASSERT_TRUE(bareThreadLooping.load());
    }  // must neither hang nor abort the process
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("still ran"), std::string::npos) << lines[0];
}

}  // namespace
