// A port's stop on a line that never falls silent: the port thread, and the
// controller that owns it, end within a moment of the stop whatever the line
// does, slower or faster than the silence that ends a line.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/machine_link/Cserialcommthread.h"
#include "tests/engine/machine_link/line/LineTestSupport.h"
#include "tests/support/serial/LineTrickle.h"

namespace {

using namespace line_test;
using Clock = std::chrono::steady_clock;

// Far above the ~100 ms a stop may take (the port's close adds its short
// drains), far below a line that never falls silent.
constexpr auto ENDS_PROMPTLY = 2s;
constexpr auto HANG = 30s;
// Chunks the line sends before the stop: the thread is well inside the line.
constexpr long CHUNKS_BEFORE_STOP = 8;

class PortStopTest : public OneMachineTest, public testing::WithParamInterface<std::string> {
protected:
    // Runs `stop` on another thread; how long it took, or HANG when it hung.
    static std::chrono::milliseconds Timed(const std::function<void()>& stop) {
        const auto began = Clock::now();
        auto done = std::async(std::launch::async, stop);
        if (done.wait_for(HANG) != std::future_status::ready) {
            ADD_FAILURE() << "the stop waited for the line to fall silent";
        }
        done.wait();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    }

    void TrickleUntilInsideTheLine() {
        trickle = std::make_unique<LineTrickle>(pty.MasterFd(), GetParam());
        ASSERT_TRUE(RunUntil([&] { return trickle->Written() >= CHUNKS_BEFORE_STOP; }));
    }

    std::unique_ptr<LineTrickle> trickle;
};

TEST_P(PortStopTest, ThePortThreadEndsPromptlyOnAStop) {
    SerialCommThread thread(NullWindow, true, "ttyUSB0", MakeHooks(clock, events));
    thread.Start();
    TrickleUntilInsideTheLine();
    EXPECT_LT(Timed([&] {
                  thread.Terminate();
                  thread.WaitFor();
              }),
              ENDS_PROMPTLY);
}

TEST_P(PortStopTest, TheControllerClosesItsPortPromptly) {
    FakeLinkFactory links;
    auto controller = std::make_unique<SerialCommCtrl>("ttyUSB0", links, MakeHooks(clock, events));
    TrickleUntilInsideTheLine();
    // The controller belongs to the main thread: it is deleted here, timed.
    const auto began = Clock::now();
    controller.reset();
    EXPECT_LT(Clock::now() - began, ENDS_PROMPTLY);
}

INSTANTIATE_TEST_SUITE_P(Lines, PortStopTest, TrickleLines(), TrickleLineName);

}  // namespace
