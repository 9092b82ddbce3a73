// logind's PrepareForSleep, sent by a stand-in on a private bus, reaches the
// callback with its flag and in order; without a bus nothing is heard; a
// silent bus holds the events' loop not at all.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QTimer>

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
    ASSERT_TRUE(test_loop::RunUntil([&] { return events.Looked(); }));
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
    ASSERT_TRUE(test_loop::RunUntil([&] { return events.Looked(); }));
    EXPECT_FALSE(events.Listening());
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Saw("System bus not reachable for power events"));
}

// A stalled bus daemon accepts the connection and never answers: the look
// at it runs aside, the loop that made the events runs on meanwhile, and it
// is given up within the bound.
TEST(PowerEventsTest, ABusThatNeverAnswersIsGivenUpWithinTheBoundWhileTheLoopRunsOn)
{
    PrivateSystemBus bus;  // its temp folder holds the silent socket too
    const std::filesystem::path folder = std::filesystem::path(bus.AbsentAddress().substr(10)).parent_path();
    SilentBusSocket silent(folder);
    ASSERT_TRUE(silent.Listening());
    ScopedSystemBusAddress stalled(silent.Address());
    LogCapture log;
    const auto started = Clock::now();
    PowerEvents events([](bool) {});
    EXPECT_LT(Clock::now() - started, 1s) << "the loop's thread waited for the bus";
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(100);
    ASSERT_TRUE(test_loop::RunUntil([&] { return events.Looked(); }, 15s)) << "the look waited without its bound";
    EXPECT_GE(Clock::now() - started, 2s) << "the bus was not given its few seconds";
    EXPECT_GE(ticks, 10) << "the loop did not run while the bus was looked at";
    EXPECT_FALSE(events.Listening());
    EXPECT_TRUE(log.Saw("did not answer within")) << ::testing::PrintToString(log.Lines());
}

// The events dropped while the look at a silent bus is under way (the
// window closing soon after its start): the look ends at once, and nothing
// reaches the loop afterwards.
TEST(PowerEventsTest, DroppingTheEventsEndsTheLookAtASilentBus)
{
    PrivateSystemBus bus;
    const std::filesystem::path folder = std::filesystem::path(bus.AbsentAddress().substr(10)).parent_path();
    SilentBusSocket silent(folder);
    ASSERT_TRUE(silent.Listening());
    ScopedSystemBusAddress stalled(silent.Address());
    LogCapture log;
    auto events = std::make_unique<PowerEvents>([](bool) {});
    test_loop::RunUntil([] { return false; }, 200ms);
    const auto dropping = Clock::now();
    events.reset();
    EXPECT_LT(Clock::now() - dropping, 1s) << "the look held its owner's end";
    test_loop::RunUntil([] { return false; }, 3500ms);
    EXPECT_FALSE(log.Saw("did not answer within")) << "the look went on after its owner";
}

}  // namespace
