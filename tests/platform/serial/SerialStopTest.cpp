// A read on a line that never falls silent ends at a stop or at its overall
// limit, whatever the line does: the line is played by a pseudo-terminal fed
// without CR, slower and faster than the silence that ends a line.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/serial/LineWakeup.h"
#include "platform/serial/SerialPort.h"
#include "tests/support/serial/LineTrickle.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto BYTE_WAIT = 102ms;
constexpr std::size_t LINE_CAP = 8192;
// Far above the ~100 ms a stop may take, far below a line that never ends.
constexpr auto ENDS_PROMPTLY = 1500ms;
constexpr auto HANG = 20s;

class SerialStopTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_FALSE(line.SlavePath().empty());
        int error = 0;
        ASSERT_TRUE(port.Open(line.SlavePath(), error)) << error;
        ASSERT_TRUE(port.Configure(38400, 8, 1));
    }

    // Starts the line and waits until a read has bytes of it.
    void StartTrickle() {
        trickle = std::make_unique<LineTrickle>(line.MasterFd(), GetParam());
        const auto deadline = Clock::now() + HANG;
        while (port.InputWaiting() == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(port.InputWaiting(), 0u) << "the line sends nothing";
    }

    PseudoTerminal line;
    SerialPort port;
    LineWakeup wake;
    LineWakeup stop;
    std::unique_ptr<LineTrickle> trickle;
};

TEST_P(SerialStopTest, AStopEndsAReadWithinALine) {
    StartTrickle();
    auto read = std::async(std::launch::async, [&] {
        return port.ReadLineOrWake(BYTE_WAIT, LINE_CAP, wake, -1ms, &stop);
    });
    // The read is inside the line by now; the wake-up of a frame to write
    // does not break into it.
    wake.Signal();
    ASSERT_EQ(read.wait_for(300ms), std::future_status::timeout) << "a line ended by the wake-up of a frame";
    const auto stopped = Clock::now();
    stop.Signal();
    ASSERT_EQ(read.wait_for(HANG), std::future_status::ready) << "the stop waited for the line to fall silent";
    EXPECT_LT(Clock::now() - stopped, ENDS_PROMPTLY);
    EXPECT_EQ(read.get().End, SerialReadEnd::Stopped);
}

TEST_P(SerialStopTest, ABoundedReadEndsAtItsLimitOrItsStop) {
    StartTrickle();
    // A loaded machine may hold the trickle back past the silence that ends
    // a line: that read proves nothing, and the line is read again.
    constexpr int kTries = 5;
    SerialReadResult limited;
    for (int tried = 0; tried < kTries; ++tried) {
        const auto began = Clock::now();
        limited = port.ReadLineWithin(BYTE_WAIT, LINE_CAP, stop, 300ms);
        EXPECT_LT(Clock::now() - began, 300ms + ENDS_PROMPTLY);
        if (limited.End != SerialReadEnd::Silence)
            break;
    }
    EXPECT_EQ(limited.End, SerialReadEnd::Limit);
    EXPECT_FALSE(limited.Text.empty()) << "what came of the line is handed back";

    stop.Signal();
    const auto stopped = Clock::now();
    EXPECT_EQ(port.ReadLineWithin(BYTE_WAIT, LINE_CAP, stop, HANG).End, SerialReadEnd::Stopped);
    EXPECT_LT(Clock::now() - stopped, ENDS_PROMPTLY);
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialStopTest, TrickleLines(), TrickleLineName);

// A line that ends in CR still reads whole beside a stop that is not signalled.
TEST(SerialStopLine, ALineReadsWholeWhileNoStopIsSignalled) {
    PseudoTerminal line;
    SerialPort port;
    int error = 0;
    ASSERT_TRUE(port.Open(line.SlavePath(), error)) << error;
    ASSERT_TRUE(port.Configure(38400, 8, 1));
    LineWakeup wake;
    LineWakeup stop;
    ASSERT_TRUE(line.Send("$01I000002\r"));
    const SerialReadResult read = port.ReadLineOrWake(BYTE_WAIT, LINE_CAP, wake, 2000ms, &stop);
    EXPECT_EQ(read.End, SerialReadEnd::Line);
    EXPECT_EQ(read.Text, "$01I000002\r");
}

}  // namespace
