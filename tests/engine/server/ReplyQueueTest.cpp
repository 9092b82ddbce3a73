// A machine link's reply queue, its persons list and its own refusal frame.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/settings_model/Globals.h"
#include "tests/engine/server/LinkTestSupport.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;

// A member whose logged card holds this number (none for an empty one).
std::unique_ptr<webPerson> Member(int id, const std::string& rfid)
{
    auto person = std::make_unique<webPerson>();
    person->id = id;
    if (!rfid.empty()) {
        auto card = std::make_unique<WebCard>();
        card->id = 300 + id;
        card->rfid_number = rfid;
        person->logged_card_index = 0;
        person->cards.push_back(std::move(card));
    }
    return person;
}

class ReplyQueueTest : public MachineLinkTest {
protected:
    void SetUp() override
    {
        MachineLinkTest::SetUp();
        previous_ = SetLineDebugSink([this](LineDebugTarget target, std::wstring_view text) {
            if (target == LineDebugTarget::CallsWaiting)
                counts_.emplace_back(text);
            if (target == LineDebugTarget::PersonsWaiting)
                personCounts_.emplace_back(text);
        });
    }
    void TearDown() override
    {
        SetLineDebugSink(previous_);
        MachineLinkTest::TearDown();
    }

    std::vector<int> ListedIds() const
    {
        std::vector<int> ids;
        for (std::size_t i = 0; i < link_->PersonCount(); ++i)
            ids.push_back(link_->ListedPerson(i)->id);
        return ids;
    }

    std::vector<std::wstring> counts_;
    std::vector<std::wstring> personCounts_;
    LineDebugSink previous_;
};

TEST_F(ReplyQueueTest, FramesLeaveOldestFirstAndAreNeverQueuedTwice)
{
    MakeLink();
    EXPECT_TRUE(link_->PushMachineReply("$05Pone00\r"));
    EXPECT_FALSE(link_->PushMachineReply("$05Pone00\r"));
    EXPECT_TRUE(link_->PushMachineReply("$05Ptwo00\r"));
    EXPECT_EQ(link_->ReplyCount(), 2u);
    EXPECT_EQ(link_->PopMachineReply(), "$05Pone00\r");
    EXPECT_EQ(link_->PopMachineReply(), "$05Ptwo00\r");
    EXPECT_EQ(link_->PopMachineReply(), "");
    // The desktop's count of calls waiting follows every change, and a
    // refused duplicate changes nothing.
    EXPECT_EQ(counts_, (std::vector<std::wstring>{L"1", L"2", L"1", L"0", L"0"}));
}

TEST_F(ReplyQueueTest, OneListedMemberPerCard)
{
    MakeLink();
    link_->AddPerson(Member(1, "aa11"));
    link_->AddPerson(Member(2, "bb22"));
    link_->AddPerson(Member(3, "cc33"));
    link_->AddPerson(Member(4, "bb22"));
    EXPECT_EQ(ListedIds(), (std::vector<int>{1, 3, 4}));

    // No logged card matches no one; case counts; leading zeros do not (the
    // one card rule of the member reader).
    link_->AddPerson(Member(5, ""));
    link_->AddPerson(Member(6, ""));
    link_->AddPerson(Member(7, "AA11"));
    EXPECT_EQ(ListedIds(), (std::vector<int>{1, 3, 4, 5, 6, 7}));
    link_->AddPerson(Member(8, "00cc33"));
    EXPECT_EQ(ListedIds(), (std::vector<int>{1, 4, 5, 6, 7, 8}));
    // The desktop's count of persons waiting follows the list.
    EXPECT_EQ(personCounts_, (std::vector<std::wstring>{L"1", L"2", L"3", L"3", L"4", L"5", L"6", L"6"}));
}

TEST_F(ReplyQueueTest, ALoginThatDropsAListedMemberWritesTheCount)
{
    MakeLink();
    primary_.SetDefaultAnswer({200, "[]"});  // nobody has the card any more
    link_->AddPerson(Member(1, kCard));
    // Listed with another login frame: the member is read anew, and the
    // listed one goes at once.
    Login();
    EXPECT_EQ(link_->PersonCount(), 0u);
    EXPECT_EQ(personCounts_, (std::vector<std::wstring>{L"1", L"0"}));
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
}

struct RefusalCase {
    const char* what;
    MachineFrame login;
    std::string refusal;  // empty: none can be built
};

TEST_F(ReplyQueueTest, TheLinksRefusalIsMadeFromTheLoginFrameByItsProtocol)
{
    const RefusalCase cases[] = {
        {"protocol 2", {"$05L01A1B2C3D4F14C\r", 2}, "$05E01A1B2C3D4020000\r"},
        {"protocol 2, other head", {"$05L0A1B2C3D4E0150\r", 2}, "$05E0A1B2C3D4E020000\r"},
        {"protocol 1 reads as 2", {"$05L01A1B2C3D4F14C\r", 1}, "$05E01A1B2C3D4020000\r"},
        {"protocol 3", {"$05L0102000000A1B2C3D41F0033\r", 3}, "$05E02000000A1B2C3D4000200" "00\r"},
        {"protocol 3, other head", {"$05L0A230000001B2C3D4EF10033\r", 3}, "$05E230000001B2C3D4E00020000\r"},
        {"protocol 3, card cut short", {"$05L0102000000A1\r", 3}, "$05E02000000A1000200" "00\r"},
        {"protocol 2, too short", {"$05L01A1B2C3D\r", 2}, ""},
        {"protocol 3, too short", {"$05L010\r", 3}, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        primary_.ClearRequests();
        MakeLink();
        primary_.SetDefaultAnswer({200, "[]"});  // nobody has the card
        std::string reply;
        link_->LoginByCard(kCard, c.login, kMachineType, reply);
        ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
        ProcessMessagesFor(std::chrono::milliseconds(50));
        if (c.refusal.empty()) {
            EXPECT_TRUE(owner_->Messages().empty());
            EXPECT_EQ(link_->ReplyCount(), 0u);
            EXPECT_FALSE(link_->BuildRefusalFrame().has_value());
        } else {
            EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_ERROR_REPLY_QUEUED}));
            EXPECT_EQ(link_->PopMachineReply(), c.refusal);
        }
    }
}

// ------------------------------------------- a link that changes ports ---

class PortChangeTest : public ReplyQueueTest {
protected:
    // A login of kCard whose member answer comes after `slow`; the member
    // has a young visit with the bike exercise still to do, so the login
    // ends with the reply.
    void ServeLoginAfter(std::chrono::milliseconds slow)
    {
        ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
                   "[" + VisitObject(5001, ServerTimeAgo(30min), {{7001, "N", kBikeActivity}}) + "]");
        primary_.SetAnswer("GET", kUserTarget, CannedAnswer(200, MemberAnswer()).After(slow));
    }
    bool WaitForTheExchangeToEnd()
    {
        const bool ended = RunUntil([&] { return !link_->RequestPending(); });
        ProcessMessagesFor(100ms);  // a step the answer would start
        return ended;
    }
};

// The port goes (the link is kept, posting nowhere) or a new controller of
// the port takes the link back while a login waits for the server: the
// login ends there, nothing is queued, and the next login at the machine is
// answered with its own reply.
TEST_F(PortChangeTest, ALoginUnderWayWhenTheLinkChangesPortsQueuesNothing)
{
    for (const bool portWent : {true, false}) {
        SCOPED_TRACE(portWent ? "the port went" : "the port came back");
        primary_.ClearRequests();
        MakeLink();
        ServeLoginAfter(800ms);
        Login();
        RecordingWindow newController;
        link_->SetOwnerWindow(portWent ? NullWindow : newController.Handle());
        ASSERT_TRUE(WaitForTheExchangeToEnd());
        EXPECT_EQ(link_->ReplyCount(), 0u);
        EXPECT_EQ(link_->PersonCount(), 0u);
        EXPECT_EQ(LinkRequests(primary_), (RequestList{{"GET", kUserTarget}})) << "the login went on";
        EXPECT_TRUE(output_.AnyLineContains("Login of card ******d4 at machine 0105 (port ttyUSB0) dropped"));

        // Back at a port: the next login gets its own reply, and only that.
        link_->SetOwnerWindow(newController.Handle());
        ServeLoginAfter(0ms);
        Login();
        ASSERT_TRUE(newController.WaitForMessages(1));
        EXPECT_EQ(newController.Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
        EXPECT_EQ(link_->PopMachineReply().rfind("$05P20D4C3B2A1", 0), 0u);
        EXPECT_EQ(link_->PopMachineReply(), "");
    }
}

// A reply whose notice went to the window the link leaves (the port's
// controller deleted before it handled it) never answers a later login.
TEST_F(PortChangeTest, RepliesLeftQueuedGoWhenTheLinkChangesPorts)
{
    for (const bool portWent : {true, false}) {
        SCOPED_TRACE(portWent ? "the port went" : "the port came back");
        MakeLink();
        ServeLoginAfter(0ms);
        Login();
        ASSERT_TRUE(WaitForCodes(1));
        ASSERT_EQ(link_->ReplyCount(), 1u);
        RecordingWindow newController;
        link_->SetOwnerWindow(portWent ? NullWindow : newController.Handle());
        EXPECT_EQ(link_->ReplyCount(), 0u);
        EXPECT_EQ(link_->PopMachineReply(), "");
        EXPECT_TRUE(output_.AnyLineContains("Reply for card ******d4 at machine 0105 (port ttyUSB0) dropped"));
        // The member whose reply went out stays listed for the result.
        EXPECT_EQ(link_->PersonCount(), 1u);
    }
}

// A login that ends where no port takes the notice of its reply (the link
// posts to no window) leaves nothing queued for a later login.
TEST_F(PortChangeTest, AReplyWhoseNoticeReachesNoPortIsNotQueued)
{
    MakeLink();
    link_->SetOwnerWindow(NullWindow);
    ServeLoginAfter(0ms);
    Login();
    ASSERT_TRUE(WaitForTheExchangeToEnd());
    ASSERT_EQ(LinkRequests(primary_).size(), 3u) << "the login did not run to its reply";
    EXPECT_EQ(link_->ReplyCount(), 0u);
    EXPECT_TRUE(output_.AnyLineContains(
        "Reply for card ******d4 at machine 0105 (port ttyUSB0) dropped before it went out: no port takes its notice"));
}

// ----------------------------------------------- listed members' bounds ---

// A member who logged in and never sent a result leaves the list after the
// limit on a running port: the link's own wake-up drops them, with nothing
// else happening, and they are no more work for the link.
TEST_F(ReplyQueueTest, AListedMemberExpiresOnTheLinksOwnWakeUp)
{
    MakeLink();
    link_->SetMonotonicClock({});  // the real clock: the wake-up is real
    link_->SetListedMemberBounds({300ms, MAX_LISTED_MEMBERS});
    link_->AddPerson(Member(1, "aa11"));
    EXPECT_TRUE(link_->HasWorkPending());
    ASSERT_TRUE(RunUntil([&] { return link_->PersonCount() == 0; })) << "the member stays listed";
    EXPECT_FALSE(link_->HasWorkPending());
    EXPECT_TRUE(output_.AnyLineContains("Member of card **11 no longer listed at machine 0105 (port ttyUSB0)"));
    EXPECT_EQ(output_.LogLinesContaining("aa11"), 0u) << "a card shows by its last two characters only";
    EXPECT_EQ(personCounts_, (std::vector<std::wstring>{L"1", L"0"}));
}

// The limit is the kept links' four hours, counted from the login; an expired
// member is no work even before the wake-up came.
TEST_F(ReplyQueueTest, AListedMemberIsNoWorkFromTheLimitOn)
{
    MakeLink();
    link_->AddPerson(Member(1, "aa11"));
    clockMs_ += std::chrono::duration_cast<std::chrono::milliseconds>(KEPT_MEMBER_LINK_LIMIT).count() - 1;
    EXPECT_TRUE(link_->HasWorkPending());
    clockMs_ += 1;
    EXPECT_FALSE(link_->HasWorkPending());
    EXPECT_EQ(link_->PersonCount(), 1u) << "dropped before its wake-up";
}

// The list has a bound: beyond it the member listed first goes, with a line.
TEST_F(ReplyQueueTest, TheListHoldsTheMostMembersTheOneListedFirstGoes)
{
    MakeLink();
    link_->SetListedMemberBounds({KEPT_MEMBER_LINK_LIMIT, 3});
    for (int id = 1; id <= 5; ++id)
        link_->AddPerson(Member(id, "card" + std::to_string(id)));
    EXPECT_EQ(ListedIds(), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(output_.LogLinesContaining("no longer listed at machine 0105 (port ttyUSB0): 3 members listed"), 2u);
    EXPECT_TRUE(output_.AnyLineContains("Member of card ***d1 no longer listed"));
    EXPECT_EQ(output_.LogLinesContaining("card1"), 0u) << "a card shows by its last two characters only";

    // The default bound.
    MakeLink();
    for (std::size_t id = 1; id <= MAX_LISTED_MEMBERS + 1; ++id)
        link_->AddPerson(Member(static_cast<int>(id), "c" + std::to_string(id)));
    EXPECT_EQ(link_->PersonCount(), MAX_LISTED_MEMBERS);
    EXPECT_EQ(link_->ListedPerson(0)->id, 2);
}

}  // namespace
