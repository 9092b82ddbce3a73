// logind's PrepareForSleep, sent by a stand-in on a private bus, reaches the
// callback with its flag and in order; without a bus nothing is heard.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus/PowerEvents.h"
#include "tests/support/dbus/FakeSystemServices.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/dbus/SilentBusSocket.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/messages/RunUntil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PowerEventsTest, PrepareForSleepReachesTheCallbackInOrder)
{
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.Address().empty());
    FakeLogind logind;
    ASSERT_TRUE(logind.Ready());
    std::vector<bool> heard;
    PowerEvents events([&](bool goingToSleep) { heard.push_back(goingToSleep); });
    ASSERT_TRUE(events.Listening());

    logind.EmitPrepareForSleep(true);
    logind.EmitPrepareForSleep(false);
    ASSERT_TRUE(test_loop::RunUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST(PowerEventsTest, WithoutABusNothingIsHeardAndOneLineIsLogged)
{
    PrivateSystemBus bus;
    ScopedSystemBusAddress nowhere(bus.AbsentAddress());
    LogCapture log;
    PowerEvents events([](bool) { ADD_FAILURE() << "an event without a bus"; });
    EXPECT_FALSE(events.Listening());
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Saw("System bus not reachable for power events"));
}

// A stalled bus daemon accepts the connection and never answers: the power
// events, which connect on the calling thread, give up within the bound,
// and a second connection to the same address does not wait again.
TEST(PowerEventsTest, ABusThatNeverAnswersIsGivenUpWithinTheBoundAndOnce)
{
    PrivateSystemBus bus;  // its temp folder holds the silent socket too
    const std::filesystem::path folder = std::filesystem::path(bus.AbsentAddress().substr(10)).parent_path();
    SilentBusSocket silent(folder);
    ASSERT_TRUE(silent.Listening());
    ScopedSystemBusAddress stalled(silent.Address());
    LogCapture log;
    const auto started = Clock::now();
    PowerEvents events([](bool) {});
    EXPECT_LT(Clock::now() - started, 15s) << "the connection waited without its bound";
    EXPECT_GE(Clock::now() - started, 2s) << "the bus was not given its few seconds";
    EXPECT_FALSE(events.Listening());
    EXPECT_TRUE(log.Saw("did not answer within")) << ::testing::PrintToString(log.Lines());

    const auto again = Clock::now();
    PowerEvents second([](bool) {});
    EXPECT_LT(Clock::now() - again, 1s);
    EXPECT_FALSE(second.Listening());
}

// A stop signal waiting for the main loop ends the wait for a silent bus.
TEST(PowerEventsTest, AStopSignalEndsTheWaitForASilentBus)
{
    PrivateSystemBus bus;
    const std::filesystem::path folder = std::filesystem::path(bus.AbsentAddress().substr(10)).parent_path();
    SilentBusSocket silent(folder);
    ASSERT_TRUE(silent.Listening());
    ScopedSystemBusAddress stalled(silent.Address() + ",guid=0");
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigset_t old;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &hup, &old), 0);
    ASSERT_EQ(raise(SIGHUP), 0);
    const auto started = Clock::now();
    PowerEvents events([](bool) {});
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_FALSE(events.Listening());
    // Take the signal back before unblocking it.
    int taken = 0;
    sigwait(&hup, &taken);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
