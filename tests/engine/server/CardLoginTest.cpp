// Card logins on a machine's server link against local HTTPS servers playing
// the primary and the second gym server: the exact requests of each case,
// the frame queued for the machine byte for byte, the result codes, the
// equipment events, the cached reply and the protocol version a frame was
// read under.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/ExchangeFailureText.h"
#include "engine/settings_model/Globals.h"
#include "platform/text/Text.h"
#include "tests/engine/server/LinkTestSupport.h"
#include "tests/support/log/LogCapture.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;

// The login reply: head with the card in machine order, weight 72 kg, the
// greeting "Hi Anna", then the bike's programme block for its 60 s step at
// 80 rpm and resistance 10 (block checksum and CR as the codec builds them).
const std::string kBikeProgramBlock = "S0580B4010585000A002102500690000700FF000000T0310001E28000629000A40\r";
const std::string kLoginReply = "$05P20D4C3B2A1004800M07Hi Anna" + kBikeProgramBlock;
const std::string kLoginReplyV3 = "$05P2023000000D4C3B2A1004800M07Hi Anna" + kBikeProgramBlock;

// The link's refusal of the bike's protocol-2 login frame; the codec's, for a
// visit that cannot start, writes the card alike (upper case), though the
// server holds it in lower case.
const std::string kRefusal = "$05E20D4C3B2A1020000\r";
const std::string kCodecRefusal = kRefusal;

const LPARAM kLinkNumber = 0x0105;

const RequestList kUpToLastVisit = {
    {"GET", kUserTarget}, {"GET", kTrainingsTarget}, {"GET", kLastVisitTarget}};

std::string YoungVisit(const std::vector<VisitActivity>& activities = {{7001, "N", kBikeActivity}})
{
    return VisitObject(5001, ServerTimeAgo(30min), activities);
}

class CardLoginTest : public MachineLinkTest {};

TEST_F(CardLoginTest, MemberOnThePrimaryWithAStartableVisitGetsTheLoginReply)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    EXPECT_EQ(Login(), "");
    ASSERT_TRUE(WaitForCodes(1));

    EXPECT_EQ(LinkRequests(primary_), kUpToLastVisit);
    for (const RecordedRequest& request : LinkRecords(primary_)) {
        EXPECT_EQ(request.Header("Authorization"), BasicAuthorization("prim-user", "prim-pw"));
        EXPECT_TRUE(request.Body.empty());
    }
    EXPECT_EQ(second_.RequestCount(), 0u);
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(owner_->Messages()[0].LParam, kLinkNumber);
    EXPECT_EQ(link_->PopMachineReply(), kLoginReply);
    EXPECT_EQ(link_->PopMachineReply(), "");
    // The member is listed with the activity whose programme went out; the
    // link keeps no member of its own.
    ASSERT_EQ(link_->PersonCount(), 1u);
    EXPECT_EQ(link_->ListedPerson(0)->activity_sent, 7001);
    EXPECT_EQ(link_->CurrentPerson(), nullptr);
    EXPECT_EQ(link_->CurrentRequestId(), REQ_LAST_VISIT);
    // No equipment id is known: no event.
    EXPECT_TRUE(EventBodies(primary_).empty());
}

// The results another program left are being taken over when a member
// taps (one of hers may be among them and take its exercise first): her
// login asks the server nothing until they are in the book, and goes on
// then; should that take-over not end, she is answered after the bound all
// the same, with a line saying so.
struct HandOverCase {
    const char* name;
    bool reached;
};
void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

// A link asking a book of its own whether a hand-over is under way.
class LoginBesideAHandOver : public CardLoginTest {
protected:
    void TearDown() override
    {
        link_.reset();  // before the book it asks
        CardLoginTest::TearDown();
    }
    UploadBook book_;
    bool pending_ = true;
};

class LoginDuringAHandOver : public LoginBesideAHandOver, public testing::WithParamInterface<HandOverCase> {};

TEST_P(LoginDuringAHandOver, WaitsUntilTheTakenOverResultsAreInTheBookBoundedInTime)
{
    LogCapture log;
    MakeLink();
    book_.SetHandOverPending([this] { return pending_; });
    link_->SetUploadBook(&book_);
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    const auto tapped = std::chrono::steady_clock::now();
    EXPECT_EQ(Login(), "");
    ProcessMessagesFor(300ms);
    EXPECT_TRUE(LinkRequests(primary_).empty()) << "the login asked the server before the take-over ended";
    if (GetParam().reached) {
        pending_ = false;
        book_.HandOverReached();
    }
    ASSERT_TRUE(WaitForCodes(1));
    const auto waited = std::chrono::steady_clock::now() - tapped;
    EXPECT_EQ(LinkRequests(primary_), kUpToLastVisit);
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(log.Saw("are not taken over after"), !GetParam().reached) << testing::PrintToString(log.Lines());
    if (GetParam().reached)
        EXPECT_LT(waited, std::chrono::milliseconds(LOGIN_WAITS_FOR_HAND_OVER_MS));
    else
        EXPECT_GE(waited, std::chrono::milliseconds(LOGIN_WAITS_FOR_HAND_OVER_MS));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginDuringAHandOver,
                         testing::Values(HandOverCase{"ended", true}, HandOverCase{"never_ends", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A machine gets no reply while the take-over lasts and sends the same login
// again, each time accepted: her wait is counted from the first frame, not
// begun again by each sending, and she is asked for once.
TEST_F(LoginBesideAHandOver, SentAgainWaitsOnceFromItsFirstFrame)
{
    LogCapture log;
    MakeLink();
    book_.SetHandOverPending([] { return true; });  // a take-over that never ends
    link_->SetUploadBook(&book_);
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    const auto tapped = std::chrono::steady_clock::now();
    for (int sending = 0; sending < 5; ++sending) {
        EXPECT_EQ(Login(), "");
        ProcessMessagesFor(1s);
    }
    ASSERT_TRUE(WaitForCodes(1));
    const auto answered = std::chrono::steady_clock::now() - tapped;
    EXPECT_GE(answered, std::chrono::milliseconds(LOGIN_WAITS_FOR_HAND_OVER_MS));
    EXPECT_LT(answered, std::chrono::milliseconds(LOGIN_WAITS_FOR_HAND_OVER_MS) + 1500ms)
        << "the wait began again with a later sending";
    EXPECT_EQ(LinkRequests(primary_), kUpToLastVisit);
    ASSERT_FALSE(link_->PopMachineReply().empty());

    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("waits until the results") != std::string::npos; }),
              1)
        << testing::PrintToString(lines);
    EXPECT_FALSE(log.Saw("answer to an earlier request dropped")) << testing::PrintToString(lines);
}

// Something throws inside the link's queued work (here the book's answer):
// the link is not left thinking that work still runs, so the member's next
// tap is asked for and answered.
TEST_F(LoginBesideAHandOver, AThrowInsideItsQueuedWorkLeavesTheLinkWorking)
{
    MakeLink();
    bool throwOnce = true;
    book_.SetHandOverPending([&throwOnce]() -> bool {
        if (std::exchange(throwOnce, false)) throw std::runtime_error("thrown inside the queued work");
        return false;
    });
    link_->SetUploadBook(&book_);
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    EXPECT_THROW(Login(), std::runtime_error);
    EXPECT_EQ(Login(), "");
    ASSERT_TRUE(WaitForCodes(1)) << "the link sent nothing after the throw";
    EXPECT_EQ(LinkRequests(primary_), kUpToLastVisit);
    EXPECT_EQ(link_->PopMachineReply(), kLoginReply);
}

TEST_F(CardLoginTest, LastVisitWithValuesOfAnUnexpectedTypeIsTakenNotReplacedByANewOne)
{
    std::string visit = YoungVisit();
    for (const auto& [plain, odd] : {std::pair<std::string, std::string>{R"("visit_type":1)", R"("visit_type":{"id":1})"},
                                     {R"("facility":3)", R"("facility":[3])"}}) {
        const auto at = visit.find(plain);
        ASSERT_NE(at, std::string::npos) << plain;
        visit.replace(at, plain.size(), odd);
    }
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + visit + "]");
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(LinkRequests(primary_), kUpToLastVisit) << "no second visit opened";
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply(), kLoginReply);
}

TEST_F(CardLoginTest, MemberKnownOnlyToTheSecondServer)
{
    MakeLink(true);
    PrimaryEquipmentId = 7;
    SecondaryEquipmentId = 9;
    primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
    ServeLogin(second_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    Login();
    ASSERT_TRUE(WaitForCodes(1));

    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"GET", kUserTarget}}));
    EXPECT_EQ(LinkRequests(second_), (RequestList{{"GET", kSecondUserTarget},
                                                  {"GET", kTrainingsTarget},
                                                  {"GET", kLastVisitTarget}}));
    for (const RecordedRequest& request : LinkRecords(second_))
        EXPECT_EQ(request.Header("Authorization"), BasicAuthorization("second-user", "second-pw"));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply(), kLoginReply);
    EXPECT_TRUE(UseSecondaryServer);
    EXPECT_EQ(link_->ConnectedServer(), LinkServer::Secondary);

    // The login event goes to the server that knew the member, with its id.
    ASSERT_TRUE(WaitForEvents(second_, 1));
    EXPECT_EQ(MaskStamps(EventBodies(second_)[0]),
              R"({"created":"<now>","event_type":2,"event_level":4,)"
              R"("description":"Berg Anna logged in, card: a1b2c3d4, machine: Quintar Bike","equipment":9})");
    EXPECT_TRUE(EventBodies(primary_).empty());

    // The next login of the card asks the primary server first again.
    clockMs_ += 61000;
    Login();
    ASSERT_TRUE(WaitForCodes(2));
    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"GET", kUserTarget}, {"GET", kUserTarget}}));
    EXPECT_EQ(LinkRequests(second_).size(), 6u);
}

TEST_F(CardLoginTest, CardUnknownToBothServersIsRefusedOnThePrimary)
{
    MakeLink(true);
    PrimaryEquipmentId = 7;
    SecondaryEquipmentId = 9;
    // Another machine's link left the second server in use: this login still
    // asks the primary server first and the second server once.
    UseSecondaryServer = true;
    primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
    second_.SetAnswer("GET", kSecondUserTarget, {200, "[]"});
    Login();
    ASSERT_TRUE(WaitForCodes(1));

    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"GET", kUserTarget}}));
    EXPECT_EQ(LinkRequests(second_), (RequestList{{"GET", kSecondUserTarget}}));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_ERROR_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply(), kRefusal);
    EXPECT_FALSE(UseSecondaryServer);
    EXPECT_EQ(link_->ConnectedServer(), LinkServer::Primary);
    EXPECT_EQ(link_->PersonCount(), 0u);

    ASSERT_TRUE(WaitForEvents(primary_, 1));
    EXPECT_EQ(MaskStamps(EventBodies(primary_)[0]),
              R"({"created":"<now>","event_type":2,"event_level":2,)"
              R"("description":"unidentfied, card: a1b2c3d4, machine: Quintar Bike","equipment":7})");
    EXPECT_TRUE(EventBodies(second_).empty());
}

TEST_F(CardLoginTest, CardUnknownWithoutASecondServerIsRefusedAtOnce)
{
    MakeLink();
    primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"GET", kUserTarget}}));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_ERROR_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply(), kRefusal);
}

struct RefusalCase {
    const char* what;
    std::string programme;
    std::string lastVisit;  // empty: not asked
    RequestList requests;
};

TEST_F(CardLoginTest, LoginsRefusedBeforeAnyVisitIsOpened)
{
    const std::string noCurrentProgramme = R"([{"current":false,"id":901}])";
    const RefusalCase cases[] = {
        {"no programme today", "[]", "", {{"GET", kUserTarget}, {"GET", kTrainingsTarget}}},
        {"programme unreadable", R"([{"current":true}])", "", {{"GET", kUserTarget}, {"GET", kTrainingsTarget}}},
        {"no visit, no exercise for this machine", ProgrammeAnswer(kTreadmillActivity), "[]", kUpToLastVisit},
        {"no visit, no current programme", noCurrentProgramme, "[]", kUpToLastVisit},
        // A visit is to be opened, but there is no programme to open it on:
        // nothing is sent, never an empty body.
        {"unreadable last visit, no current programme", noCurrentProgramme, R"([{"id":"x"}])", kUpToLastVisit},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        primary_.ClearRequests();
        MakeLink();
        ServeLogin(primary_, MemberAnswer(), c.programme, c.lastVisit);
        Login();
        ASSERT_TRUE(WaitForCodes(1));
        ProcessMessagesFor(100ms);
        EXPECT_EQ(LinkRequests(primary_), c.requests);
        EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_ERROR_REPLY_QUEUED}));
        EXPECT_EQ(link_->PopMachineReply(), kRefusal);
        EXPECT_EQ(link_->PersonCount(), 0u);
    }
}

TEST_F(CardLoginTest, WithoutAVisitOneIsOpenedAndItsAnswerGivesTheReply)
{
    // An empty array, also one padded with blanks, holds no visit.
    for (const char* lastVisit : {"[]", "[   ]  \n"}) {
        SCOPED_TRACE(lastVisit);
        primary_.ClearRequests();
        MakeLink();
        ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), lastVisit);
        primary_.SetAnswer("POST", kVisitsTarget, {201, YoungVisit()});
        Login();
        ASSERT_TRUE(WaitForCodes(1));

        RequestList expected = kUpToLastVisit;
        expected.emplace_back("POST", kVisitsTarget);
        EXPECT_EQ(LinkRequests(primary_), expected);
        EXPECT_EQ(MaskStamps(LinkRecords(primary_).back().Body),
                  R"({"comments":"Visit started with Quintar Interface","facility":3,"current":true,)"
                  R"("login":"<now>","training_program":900,"user":77,"visit_type":1})");
        EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
        EXPECT_EQ(link_->PopMachineReply(), kLoginReply);
        EXPECT_EQ(link_->PersonCount(), 1u);
        EXPECT_EQ(link_->CurrentRequestId(), REQ_VISIT_CREATE);
        // The desktop's server-data lines of this login's visit steps.
        std::vector<std::wstring> visitLines;
        for (const std::wstring& line : output_.DebugLines(DebugMemo::ServerData)) {
            if (line.find(L"visit") != std::wstring::npos && line.find(L" OUT: ") == std::wstring::npos)
                visitLines.push_back(line);
        }
        ASSERT_GE(visitLines.size(), 3u);
        visitLines.erase(visitLines.begin(), visitLines.end() - 3);
        EXPECT_EQ(visitLines, (std::vector<std::wstring>{L"parsing last visit!",
                                                         L"Error parsing last visit! No visit to parse! Creating new visit",
                                                         L"parsing new visit!"}));
    }
}

TEST_F(CardLoginTest, YoungVisitWithNothingForThisMachineAnswersWithTheCodecsRefusal)
{
    MakeLink();
    PrimaryEquipmentId = 7;
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
               "[" + YoungVisit({{7002, "N", kTreadmillActivity}}) + "]");
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(LinkRequests(primary_), kUpToLastVisit);
    // Announced as a queued reply; the member is listed all the same.
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply(), kCodecRefusal);
    EXPECT_EQ(link_->PersonCount(), 1u);
    EXPECT_EQ(link_->CurrentPerson(), nullptr);
    // After the login event, the no-exercises event.
    ASSERT_TRUE(WaitForEvents(primary_, 2));
    EXPECT_EQ(MaskStamps(EventBodies(primary_)[1]),
              R"({"created":"<now>","event_type":8,"event_level":4,"description":"Berg Anna no exercises for )"
              R"(this machine, card: a1b2c3d4, machine: Quintar Bike","equipment":7})");
}

TEST_F(CardLoginTest, StaleVisitWithAnExerciseHereIsClosedAndANewOneOpened)
{
    MakeLink();
    const std::string login = ServerTimeAgo(3h);
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
               "[" + VisitObject(5001, login, {{7001, "N", kBikeActivity}}) + "]");
    primary_.SetAnswer("PUT", "mach-api/visits/5001/", {200, R"({"id":5001})"});
    primary_.SetAnswer("POST", kVisitsTarget, {201, VisitObject(5002, ServerTimeAgo(0s), {{7101, "N", 1}})});
    Login();
    ASSERT_TRUE(WaitForCodes(1));

    RequestList expected = kUpToLastVisit;
    expected.emplace_back("PUT", "mach-api/visits/5001/");
    expected.emplace_back("POST", kVisitsTarget);
    EXPECT_EQ(LinkRequests(primary_), expected);
    const auto records = LinkRecords(primary_);
    // An old visit is logged out two hours after its login.
    EXPECT_EQ(records[3].Body, R"({"comments":"Visit ended with Quintar Interface","facility":3,"id":5001,"login":")" +
                                   login + R"(","logout":")" + StampAfter(login, 2h) +
                                   R"(","training_program":900,"user":77,"visit_type":1})");
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply(), kLoginReply);
    ASSERT_EQ(link_->PersonCount(), 1u);
    EXPECT_EQ(link_->ListedPerson(0)->activity_sent, 7101);
}

TEST_F(CardLoginTest, StaleVisitWithNothingHereIsOnlyClosed)
{
    MakeLink();
    const std::string login = ServerTimeAgo(3h);
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(kTreadmillActivity),
               "[" + VisitObject(5001, login, {{7001, "N", kBikeActivity}}) + "]");
    // An answer that would read as a visit must not be taken for one.
    primary_.SetAnswer("PUT", "mach-api/visits/5001/", {200, "[" + YoungVisit() + "]"});
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    ProcessMessagesFor(200ms);

    RequestList expected = kUpToLastVisit;
    expected.emplace_back("PUT", "mach-api/visits/5001/");
    EXPECT_EQ(LinkRequests(primary_), expected);
    EXPECT_EQ(LinkRecords(primary_)[3].Body,
              R"({"comments":"Visit ended with Quintar Interface","facility":3,"id":5001,"login":")" + login +
                  R"(","logout":")" + StampAfter(login, 2h) + R"(","training_program":900,"user":77,"visit_type":1})");
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_VISIT_CLOSED}));
    EXPECT_EQ(link_->ReplyCount(), 0u);
    EXPECT_EQ(link_->PersonCount(), 0u);
    EXPECT_EQ(link_->CurrentPerson(), nullptr);
    EXPECT_EQ(link_->CurrentRequestId(), REQ_STALE_VISIT_CLOSE);
}

TEST_F(CardLoginTest, TheReplyIsHandedOutAgainBelow61Seconds)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    ASSERT_EQ(link_->PopMachineReply(), kLoginReply);
    const std::uint64_t readAt = clockMs_;

    clockMs_ = readAt + 60999;
    EXPECT_EQ(Login(), kLoginReply);
    ProcessMessagesFor(100ms);
    EXPECT_EQ(LinkRequests(primary_).size(), 3u);
    EXPECT_EQ(link_->CurrentRequestId(), REQ_LAST_VISIT);
    EXPECT_EQ(link_->PersonCount(), 1u);
    const auto lines = output_.DebugLines(DebugMemo::ServerData);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(L"0105 thread:", 0), 0u);
    EXPECT_TRUE(lines.back().ends_with(L" Data already found!"));

    clockMs_ = readAt + 61000;
    EXPECT_EQ(Login(), "");
    EXPECT_EQ(link_->PersonCount(), 0u);
    ASSERT_TRUE(WaitForCodes(2));
    RequestList twice = kUpToLastVisit;
    twice.insert(twice.end(), kUpToLastVisit.begin(), kUpToLastVisit.end());
    EXPECT_EQ(LinkRequests(primary_), twice);
}

TEST_F(CardLoginTest, ACachedReplyLeavesALoginInProgressAlone)
{
    MakeLink();
    auto listed = std::make_unique<webPerson>();
    auto card = std::make_unique<WebCard>();
    card->id = 1;
    card->rfid_number = kCard;
    listed->cards.push_back(std::move(card));
    listed->logged_card_index = 0;
    listed->login_frame = kLoginFrame.text;
    listed->last_reply = "$05Pcached00\r";
    link_->AddPerson(std::move(listed));

    // Another member's card is being looked up when the listed one comes.
    primary_.SetAnswer("GET", "mach-api/users/?shortcardrfid=11223344", CannedAnswer(200, "[]").After(300ms));
    std::string reply;
    link_->LoginByCard("11223344", MachineFrame{"$05L2044332211014F\r", 2}, kMachineType, reply);
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    EXPECT_EQ(Login(), "$05Pcached00\r");
    ASSERT_TRUE(WaitForCodes(1));
    // The refusal is the looked-up card's.
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_ERROR_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply(), "$05E2044332211020000\r");
}

// A member the server gave for the card, though none of the cards it lists
// for them is this one: they are listed under the card of the login, so the
// login's repeat is answered from the list and the result of the card's
// exercise is theirs.
TEST_F(CardLoginTest, AMemberGivenForTheCardIsListedUnderTheLoginsCard)
{
    MakeLink();
    primary_.SetAnswer("GET", kUserTarget, {200, MemberAnswer("Bo", "5e6f7a8b", 78)});
    primary_.SetAnswer("GET", "mach-api/trainings/?userid=78&fortoday", {200, ProgrammeAnswer()});
    primary_.SetAnswer("GET", "mach-api/visits/?userid=78&last=1",
                       {200, "[" + VisitObject(5002, ServerTimeAgo(10min), {{7002, "N", kBikeActivity}}, 78) + "]"});
    primary_.SetAnswer("PUT", "mach-api/visits_activities/7002/", {200, R"({"id":7002})"});
    primary_.SetAnswer("PUT", "mach-api/visits/5002/", {200, R"({"id":5002})"});
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    const std::string reply = link_->PopMachineReply();
    EXPECT_EQ(reply.rfind("$05P20D4C3B2A1004800M05Hi Bo", 0), 0u) << reply;
    ASSERT_EQ(link_->PersonCount(), 1u);
    EXPECT_EQ(link_->ListedPerson(0)->id, 78);
    EXPECT_TRUE(link_->ListsCard(kCard));
    EXPECT_TRUE(link_->ListsCard("00a1b2c3d4"));
    EXPECT_FALSE(link_->ListsCard("5e6f7a8b")) << "a card of his that did not log in";

    clockMs_ += 5000;
    EXPECT_EQ(Login(), reply) << "the repeat is answered from the list";

    // Bike result of card D4C3B2A1: totals and one data point.
    const MachineFrame result{"$05R20D4C3B2A101T0108003CX01001E78325A4E\r", 2};
    EXPECT_TRUE(link_->UploadResult(result));
    EXPECT_EQ(link_->PersonCount(), 0u);
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(LinkRequests(primary_).back(), (std::pair<std::string, std::string>{"PUT", "mach-api/visits/5002/"}));
    EXPECT_EQ(output_.LogLinesContaining("no member logged in there"), 0u);
}

// The member's cards as servers send them: ids null, 0 or one id twice (the
// member's other card listed first), the logged card padded with zeros to
// any length. The machine gets its own card back byte for byte, the member
// is listed under the logged card, and the result of that card finds them.
TEST_F(CardLoginTest, TheMachinesOwnCardGoesBackWhateverTheServersCardsLookLike)
{
    struct Case {
        const char* shows;
        const char* otherId;
        const char* loggedId;
        const char* loggedNumber;
    };
    const Case cases[] = {
        {"ids null", "null", "null", "a1b2c3d4"},
        {"ids 0", "0", "0", "a1b2c3d4"},
        {"one id twice", "301", "301", "a1b2c3d4"},
        {"padded with zeros to 10", "null", "null", "00a1b2c3d4"},
        {"padded with zeros to 14", "5", "5", "000000a1b2c3d4"},
        {"padded with zeros to 20", "null", "null", "000000000000a1b2c3d4"},
        {"upper case on the server", "1", "2", "A1B2C3D4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows);
        MakeLink();
        primary_.ClearRequests();
        const std::string member = std::string(R"([{"id":77,"first_name":"Anna","last_name":"Berg","is_active":true,)") +
                                   R"("card":[{"card_type":1,"id":)" + c.otherId +
                                   R"(,"rfid_number":"2066778899","expiry_date":null},{"card_type":1,"id":)" +
                                   c.loggedId + R"(,"rfid_number":")" + c.loggedNumber +
                                   R"(","expiry_date":null}],"physical_attributes":{"weight":72000}}])";
        ServeLogin(primary_, member, ProgrammeAnswer(), "[" + YoungVisit() + "]");
        primary_.SetAnswer("PUT", "mach-api/visits_activities/7001/", {200, R"({"id":7001})"});
        primary_.SetAnswer("PUT", "mach-api/visits/5001/", {200, R"({"id":5001})"});
        Login();
        ASSERT_TRUE(WaitForCodes(1));
        const std::string reply = link_->PopMachineReply();
        if (std::string(c.loggedNumber) == "A1B2C3D4") {
            // Letters count: the server's card is not the machine's, no
            // member is read, and nothing of another card goes out.
            EXPECT_EQ(reply.find("9988776620"), std::string::npos) << reply;
            continue;
        }
        EXPECT_EQ(reply, kLoginReply);
        ASSERT_EQ(link_->PersonCount(), 1u);
        EXPECT_TRUE(link_->ListsCard(kCard));
        EXPECT_FALSE(link_->ListsCard("2066778899")) << "the member's other card";

        const MachineFrame result{"$05R20D4C3B2A101T0108003CX01001E78325A4E\r", 2};
        EXPECT_TRUE(link_->UploadResult(result));
        EXPECT_EQ(link_->PersonCount(), 0u) << "the result found its member";
        ASSERT_TRUE(WaitUntilIdle());
    }
}

// A protocol-3 machine's card kept by the server padded to the field's 14
// characters: the reply carries the machine's own field, not a shifted one.
TEST_F(CardLoginTest, AProtocol3CardPaddedOnTheServerGoesBackAsTheMachineSentIt)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer("Anna", "000000a1b2c3d4"), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    const MachineFrame v3{"$05L2023000000D4C3B2A1010077\r", 3};
    Login(v3);
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(link_->PopMachineReply(), kLoginReplyV3);
}

TEST_F(CardLoginTest, AnotherLoginFrameOfTheSameCardAsksTheServer)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    clockMs_ += 5000;
    EXPECT_EQ(Login(MachineFrame{"$05L21D4C3B2A10148\r", 2}), "");
    EXPECT_EQ(link_->PersonCount(), 0u);
    ASSERT_TRUE(WaitForCodes(2));
    EXPECT_EQ(LinkRequests(primary_).size(), 6u);
}

TEST_F(CardLoginTest, TheFramesProtocolVersionDecidesNotTheProcessWideOne)
{
    // A protocol-3 login, while the link's other machines speak 2.
    const MachineFrame v3{"$05L2023000000D4C3B2A1010077\r", 3};
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
    Login(v3);
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(link_->PopMachineReply(), kLoginReplyV3);

    // Its refusal has the protocol-3 layout.
    primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
    clockMs_ += 61000;
    Login(v3);
    ASSERT_TRUE(WaitForCodes(2));
    EXPECT_EQ(link_->PopMachineReply(), "$05E23000000D4C3B2A1000200" "00\r");
}

TEST_F(CardLoginTest, CardNumbersArePercentEncodedInTheQuery)
{
    MakeLink();
    std::string reply;
    link_->LoginByCard("a1 b2/c3&x=1", kLoginFrame, kMachineType, reply);
    ASSERT_TRUE(WaitForCodes(1));
    ASSERT_FALSE(primary_.Requests().empty());
    EXPECT_EQ(primary_.Requests()[0].Target, "mach-api/users/?shortcardrfid=a1%20b2%2Fc3%26x%3D1");
}

struct BrokenAnswerCase {
    const char* what;
    const char* target;
    CannedAnswer answer;
    std::vector<WPARAM> codes;  // what the owner gets
};

TEST_F(CardLoginTest, FailedOrUnreadableAnswersEndTheLoginWithoutAFrame)
{
    const BrokenAnswerCase cases[] = {
        {"member exchange fails", kUserTarget, {204}, {COMM_FAILED}},
        {"member answer no JSON", kUserTarget, {200, "<html>"}, {}},
        {"programmes exchange fails", kTrainingsTarget, {500}, {COMM_FAILED}},
        {"last visit no JSON", kLastVisitTarget, {200, "oops"}, {}},
    };
    for (const BrokenAnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        primary_.ClearRequests();
        MakeLink();
        ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + YoungVisit() + "]");
        primary_.SetAnswer("GET", c.target, c.answer);
        Login();
        ASSERT_TRUE(RunUntil([&] { return !link_->RequestPending(); }));
        ProcessMessagesFor(100ms);
        EXPECT_EQ(owner_->Codes(), c.codes);
        EXPECT_EQ(link_->ReplyCount(), 0u);
        EXPECT_EQ(LinkRequests(primary_).back().second, c.target);
    }
}

// A server error at a login step is a failed exchange, never "no member" or
// "no visit": the machine gets no refusal (it may tap again), no visit is
// opened or closed on it, and a log line names the step and the status.
struct StepErrorCase {
    const char* step;      // as the log line names it
    const char* method;
    const char* target;    // the step's request
    int programme;         // the programme's exercise
    bool staleVisit;       // the last visit is 3 h old (else "[]" or young)
    bool noVisit;          // the last visit answer is "[]"
};

TEST_F(CardLoginTest, AServerErrorAtAnyLoginStepIsAFailedExchange)
{
    const StepErrorCase steps[] = {
        {"member lookup", "GET", kUserTarget, kBikeActivity, false, false},
        {"programmes of the day", "GET", kTrainingsTarget, kBikeActivity, false, false},
        {"last visit", "GET", kLastVisitTarget, kBikeActivity, false, false},
        {"visit opening", "POST", kVisitsTarget, kBikeActivity, false, true},
        {"visit close", "PUT", "mach-api/visits/5001/", kBikeActivity, true, false},
    };
    const CannedAnswer errors[] = {
        {401, R"({"detail":"Invalid token."})"},
        {404, R"({"detail":"Not found."})"},
        {500, R"({"detail":"Server error."})"},
        {503, R"({"detail":"Unavailable."})"},
        {204},
    };
    for (const StepErrorCase& step : steps) {
        for (const CannedAnswer& error : errors) {
            if (error.Status == 204 && std::string(step.step) == "visit close")
                continue;  // a visit close needs no body: see below
            SCOPED_TRACE(std::string(step.step) + " answered " + std::to_string(error.Status));
            primary_.ClearRequests();
            MakeLink();
            PrimaryEquipmentId = 7;
            const std::string login = step.staleVisit ? ServerTimeAgo(3h) : ServerTimeAgo(30min);
            const std::string lastVisit =
                step.noVisit ? "[]" : "[" + VisitObject(5001, login, {{7001, "N", kBikeActivity}}) + "]";
            ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(step.programme), lastVisit);
            primary_.SetAnswer("POST", kVisitsTarget, {201, YoungVisit()});
            primary_.SetAnswer(step.method, step.target, error);
            // The line reads as the start-up's do: the step, the status and
            // what to check.
            // The member lookup's path carries the card: shown by its end.
            std::string path = step.target;
            if (const std::size_t card = path.find(kCard); card != std::string::npos)
                path.replace(card, std::string(kCard).size(), "******d4");
            const std::string line = std::string(step.step) + " for card ******d4 at machine 0105 (port ttyUSB0) (" +
                                     step.method + " " + path + ") failed: HTTP " + std::to_string(error.Status);
            const std::size_t logged = output_.LogLinesContaining(line);
            Login();
            ASSERT_TRUE(RunUntil([&] { return !link_->RequestPending() && !owner_->Messages().empty(); }));
            ProcessMessagesFor(100ms);

            EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_FAILED}));
            EXPECT_EQ(link_->ReplyCount(), 0u);
            EXPECT_EQ(link_->PersonCount(), 0u);
            const RequestList requests = LinkRequests(primary_);
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.back(), (std::pair<std::string, std::string>{step.method, step.target}))
                << "nothing follows the failed step";
            EXPECT_EQ(output_.LogLinesContaining(line), logged + 1) << ::testing::PrintToString(output_.LogLines());
            if (error.Status == 401) {
                EXPECT_EQ(output_.LogLinesContaining(line + " Unauthorized; check AuthUsername and AuthPassword"),
                          logged + 1);
            }
            for (const std::string& body : EventBodies(primary_))
                EXPECT_EQ(body.find("unidentfied"), std::string::npos) << body;
        }
    }
}

// What a captive portal or a proxy answers in place of a login step's
// answer: the machine never gets a programme from it, no visit is opened on
// it and no member is listed for it. One exception stands as the login's
// rule has it: a last-visit answer that is JSON but no visit is taken as
// "no readable last visit", and a new visit is opened.
TEST_F(CardLoginTest, APortalsOrProxysAnswerAtALoginStepOpensNothing)
{
    const std::pair<const char*, CannedAnswer> answers[] = {
        {"a portal's login page", {200, "<!DOCTYPE html><html><body>Please log in</body></html>"}},
        {"a portal's redirect", CannedAnswer(302, "").With("Location", "http://portal.example/login?next=/x")},
        {"a proxy asking for its account", {407, "Proxy Authentication Required"}},
        {"a JSON object of an error", {200, R"({"error":"maintenance","code":503})"}},
        {"cut-off JSON", {200, R"([{"id":77,"first_name")"}},
        {"too many requests", CannedAnswer(429, "slow down").With("Retry-After", "3600")},
    };
    for (const char* target : {kUserTarget, kTrainingsTarget, kLastVisitTarget}) {
        for (const auto& [shows, answer] : answers) {
            SCOPED_TRACE(std::string(target) + ": " + shows);
            primary_.ClearRequests();
            MakeLink();
            ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[]");
            primary_.SetAnswer("POST", kVisitsTarget, {201, YoungVisit()});
            primary_.SetAnswer("GET", target, answer);
            Login();
            // The login ends there, with or without a word to the port.
            ASSERT_TRUE(RunUntil([&] { return !link_->RequestPending(); }));
            ProcessMessagesFor(100ms);
            EXPECT_FALSE(link_->RequestPending());
            if (std::string(target) == kLastVisitTarget && answer.Status == 200 && answer.Body.starts_with("{"))
                continue;
            for (const RecordedRequest& request : LinkRecords(primary_))
                EXPECT_NE(request.Method, "POST") << "a visit was opened on it";
            EXPECT_EQ(link_->PersonCount(), 0u);
            const std::string reply = link_->PopMachineReply();
            EXPECT_EQ(reply.find("$05P"), std::string::npos) << reply;
        }
    }
}

// During an outage a login's failure line names the setting to check, as
// the start-up's do, and shows the member's card by its last two characters
// only: neither the link nor the connection layer spells it out.
TEST_F(CardLoginTest, ALoginDuringAnOutageNamesWhatToCheckAndHidesTheCard)
{
    MakeLink();
    primary_.Stop();
    Login();
    ASSERT_TRUE(RunUntil([&] { return !link_->RequestPending() && !owner_->Messages().empty(); }));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_FAILED}));
    // The window's Debug page shows the traffic as it is; the log does not.
    EXPECT_EQ(output_.LogLinesContaining(kCard), 0u);
    EXPECT_EQ(output_.LogLinesContaining("c3d4"), 0u);
    EXPECT_EQ(output_.LogLinesContaining("member lookup for card ******d4 at machine 0105 (port ttyUSB0) (GET "
                                         "mach-api/users/?shortcardrfid=******d4) failed: "),
              1u);
    EXPECT_EQ(output_.LogLinesContaining("; check Address (host and port) and that the server is up"), 1u);
}

TEST(CardForLog, ShowsTheLastTwoCharactersOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a1b2c3d4", "******d4"},
        {"1a2b3c4d5e6f7a8b", "**************8b"},
        {"ab", "**"},
        {"a", "*"},
        {"", ""},
        {std::string(100, '7') + "xy", std::string(30, '*') + "xy"},
        {"abc\n\x01", "***?" "?"},
    };
    for (const auto& [card, shown] : cases)
        EXPECT_EQ(CardForLog(card), shown) << card;
}

TEST_F(CardLoginTest, AVisitCloseAnsweredWithoutABodyClosedTheVisit)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
               "[" + VisitObject(5001, ServerTimeAgo(3h), {{7001, "N", kBikeActivity}}) + "]");
    primary_.SetAnswer("PUT", "mach-api/visits/5001/", {204});
    primary_.SetAnswer("POST", kVisitsTarget, {201, YoungVisit()});
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(LinkRequests(primary_).back(), (std::pair<std::string, std::string>{"POST", kVisitsTarget}));
    EXPECT_EQ(link_->PopMachineReply(), kLoginReply);
}

TEST_F(CardLoginTest, AStaleVisitCloseTheServerRefusedIsLogged)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(kTreadmillActivity),
               "[" + VisitObject(5001, ServerTimeAgo(3h), {{7001, "N", kBikeActivity}}) + "]");
    primary_.SetAnswer("PUT", "mach-api/visits/5001/", {500, R"({"detail":"Server error."})"});
    Login();
    ASSERT_TRUE(WaitForCodes(2));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_VISIT_CLOSED, COMM_FAILED}));
    EXPECT_EQ(output_.LogLinesContaining("visit close answered with status 500"), 1u);
    EXPECT_EQ(link_->ReplyCount(), 0u);
}

}  // namespace

namespace {

using namespace link_test;

TEST_F(MachineLinkTest, ThePortControllerGetsRealLinksThroughTheFactory)
{
    MakeLink();
    link_.reset();  // releases its owner's window, as a port's first link does
    owner_ = std::make_unique<RecordingWindow>();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
               "[" + VisitObject(5001, ServerTimeAgo(std::chrono::minutes(5)), {{7001, "N", kBikeActivity}}) + "]");
    CommunicationLinkFactory factory;
    std::unique_ptr<MachineLink> link = factory.MakeLink(kMachineKey, kPort, owner_->Handle());
    EXPECT_EQ(link->LinkIdNumber(), 0x0105);
    std::string reply;
    link->LoginByCard(kCard, kLoginFrame, kMachineType, reply);
    EXPECT_EQ(reply, "");
    ASSERT_TRUE(owner_->WaitForMessages(1));
    EXPECT_EQ(owner_->Messages()[0].WParam, COMM_REPLY_QUEUED);
    EXPECT_EQ(owner_->Messages()[0].LParam, 0x0105);
    EXPECT_EQ(link->PopMachineReply().substr(0, 30), "$05P20D4C3B2A1004800M07Hi Anna");
}

}  // namespace
