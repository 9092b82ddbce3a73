// The stand-ins as a child program (what a test of a whole program run as a
// child uses): our calls reach it over the private bus and it reports them on
// its output; its answers and its PrepareForSleep come back to us.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus/PowerEvents.h"
#include "platform/bus/ServiceControl.h"
#include "tests/support/dbus/FakeSystemBusServicesProcess.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/messages/RunUntil.h"

namespace {

const std::string kUnit = "Kelvo_Quintar_Interface.service";

TEST(StandInProgramTest, ReportsTheCallsItGetsAnswersAsToldAndEmitsPrepareForSleep)
{
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.Address().empty());
    FakeSystemBusServicesProcess standIns({"--stop=error:org.freedesktop.DBus.Error.AccessDenied"});
    ASSERT_TRUE(standIns.Ready());

    ServiceControl control(kUnit);
    std::vector<ServiceControlResult> results;
    bool stopped = false;
    control.StopUnit([&](const ServiceControlResult& result) { results.push_back(result); }, [&] { stopped = true; });
    control.StartUnit([&](const ServiceControlResult& result) { results.push_back(result); });
    std::vector<std::string> calls;
    ASSERT_TRUE(test_loop::RunUntil([&] {
        for (const std::string& line : standIns.TakeCalls()) calls.push_back(line);
        return results.size() == 2 && stopped && calls.size() == 2;
    }));
    EXPECT_EQ(calls, (std::vector<std::string>{"StopUnit " + kUnit + " replace interactive",
                                               "StartUnit " + kUnit + " replace interactive"}));
    EXPECT_EQ(results[0].Outcome, ServiceControlOutcome::AccessDenied);
    EXPECT_EQ(results[1].Outcome, ServiceControlOutcome::Done);

    std::vector<bool> heard;
    PowerEvents events([&](bool goingToSleep) { heard.push_back(goingToSleep); });
    ASSERT_TRUE(test_loop::RunUntil([&] { return events.Listening(); }));
    ASSERT_TRUE(standIns.EmitPrepareForSleep(true));
    ASSERT_TRUE(standIns.EmitPrepareForSleep(false));
    ASSERT_TRUE(test_loop::RunUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

}  // namespace
