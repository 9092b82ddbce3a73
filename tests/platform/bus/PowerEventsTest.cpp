// logind's PrepareForSleep, sent by a stand-in on a private bus, reaches the
// callback with its flag and in order; without a bus nothing is heard.
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus/PowerEvents.h"
#include "tests/support/dbus/FakeSystemServices.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/messages/RunUntil.h"

namespace {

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

}  // namespace
