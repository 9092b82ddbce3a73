// Line speeds without a termios constant, set through termios2 on a real
// pseudo-terminal, and speeds that are no speed at all.
#include "platform/serial/SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "tests/platform/serial/LineSpeedProbe.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace std::chrono_literals;

constexpr auto LONG_WAIT = 2000ms;
constexpr std::size_t LINE_CAP = 4096;

// Both directions of the line run at `baud`.
::testing::AssertionResult RunsAt(int fd, long baud) {
    const LineSpeeds speeds = SpeedsOf(fd);
    if (speeds.Send == baud && speeds.Receive == baud) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "send " << speeds.Send << ", receive " << speeds.Receive << ", not "
                                         << baud;
}

// An open port; each test sets the line up itself.
class SerialSpeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        int error = 0;
        ASSERT_TRUE(port.Open(line.SlavePath(), error)) << line.SlavePath() << ": " << error;
    }

    LogCapture log;
    PseudoTerminal line;
    SerialPort port;
};

TEST_F(SerialSpeedTest, SpeedsWithoutATermiosConstantAreSet) {
    // The speeds the desktop's baud field offers beyond the termios list,
    // each followed by a listed one, so that both ways of setting take turns
    // and each must set both directions over what the other left.
    const std::pair<int, int> turns[] = {
        {14400, 38400}, {28800, 19200}, {56000, 9600}, {128000, 115200}, {256000, 57600}};
    for (const auto& [unlisted, listed] : turns) {
        SCOPED_TRACE(std::to_string(unlisted) + " then " + std::to_string(listed));
        ASSERT_TRUE(port.Configure(unlisted, 8, 2));
        EXPECT_TRUE(RunsAt(line.SlaveFd(), unlisted));
        const termios t = line.PortSettings();
        EXPECT_NE(t.c_cflag & CSTOPB, 0u) << "the other settings apply too";
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

        ASSERT_TRUE(port.Configure(listed, 8, 1));
        EXPECT_TRUE(RunsAt(line.SlaveFd(), listed));
    }
    EXPECT_FALSE(log.Saw("unsupported speed"));
}

TEST_F(SerialSpeedTest, LineAtAnUnlistedSpeedCarriesBytes) {
    ASSERT_TRUE(port.Configure(14400, 8, 1));
    ASSERT_TRUE(line.Send("$03L20\r"));
    const SerialReadResult read = port.ReadLine(LONG_WAIT, LINE_CAP);
    EXPECT_EQ(read.End, SerialReadEnd::Line);
    EXPECT_EQ(read.Text, "$03L20\r");
    EXPECT_TRUE(port.Write("$01VB73\r", LONG_WAIT));
    EXPECT_EQ(line.ReceiveLine(LONG_WAIT), "$01VB73\r");
}

TEST_F(SerialSpeedTest, SpeedThatIsNoSpeedFailsWithALogLineAndLeavesTheLine) {
    ASSERT_TRUE(port.Configure(14400, 7, 2));
    for (const int baud : {0, -5, -14400}) {
        SCOPED_TRACE(baud);
        EXPECT_FALSE(port.Configure(baud, 8, 1));
        EXPECT_TRUE(log.Saw("unsupported speed " + std::to_string(baud)));
        EXPECT_TRUE(RunsAt(line.SlaveFd(), 14400));
        EXPECT_NE(line.PortSettings().c_cflag & CSTOPB, 0u);
    }
}

}  // namespace
