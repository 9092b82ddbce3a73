// A slow gym server must not hold up the engine: a login handed to a link
// whose exchange still runs returns at once, and another machine's link gets
// its reply within its own exchange time.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/server/LinkTestSupport.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Another member at a second bike, on another port.
constexpr const char* kOtherCard = "11223344";
const MachineFrame kOtherLoginFrame{"$05L2044332211014F\r", 2};

class SlowServerTest : public MachineLinkTest {};

TEST_F(SlowServerTest, ALoginOnABusyLinkDoesNotHoldUpAnotherMachine)
{
    constexpr auto kSlowAnswer = 10s;
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
               "[" + VisitObject(5001, ServerTimeAgo(30min), {{7001, "N", kBikeActivity}}) + "]");
    // The first lookup of this machine's member is answered late.
    primary_.SetAnswers("GET", kUserTarget,
                        {CannedAnswer(200, MemberAnswer()).After(kSlowAnswer), CannedAnswer(200, MemberAnswer())});
    primary_.SetAnswer("GET", std::string("mach-api/users/?shortcardrfid=") + kOtherCard,
                       {200, MemberAnswer("Bo", kOtherCard)});
    RecordingWindow otherOwner;
    CommunicationLinkFactory factory;
    std::unique_ptr<MachineLink> other = factory.MakeLink(L"0205", "ttyUSB1", otherOwner.Handle());

    Login();
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));

    // The member taps again while the lookup runs, then the other member taps.
    const Clock::time_point tapped = Clock::now();
    EXPECT_EQ(Login(), "");
    std::string reply;
    other->LoginByCard(kOtherCard, kOtherLoginFrame, kMachineType, reply);
    EXPECT_LT(Clock::now() - tapped, kSlowAnswer / 4) << "a tap waited for a running exchange";

    ASSERT_TRUE(otherOwner.WaitForMessages(1));
    EXPECT_LT(Clock::now() - tapped, kSlowAnswer / 2) << "the other machine waited for the slow answer";
    EXPECT_EQ(otherOwner.Messages()[0].WParam, COMM_REPLY_QUEUED);
    EXPECT_EQ(other->PopMachineReply().substr(0, 28), "$05P2044332211004800M05Hi Bo");
    // The slow link has not answered its machine yet.
    EXPECT_TRUE(owner_->Messages().empty());
}

}  // namespace
