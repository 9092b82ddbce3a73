// Result uploads on a machine's server link against local HTTPS servers: the
// activity PUT, the visit PUT only after the activity was taken, retries of
// what the server did not take, results that are dropped (with a log line),
// the card rule, and a login arriving while an upload's exchange runs.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kept_results/ResultSpool.h"
#include "engine/server/ServerAnswers.h"
#include "engine/settings_model/Globals.h"
#include "platform/http/Http.h"
#include "tests/engine/server/LinkTestSupport.h"
#include "tests/support/log/LogCapture.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;

constexpr const char* kActivityTarget = "mach-api/visits_activities/7001/";
constexpr const char* kVisitTarget = "mach-api/visits/5001/";

// Totals (item 08: 60 tens of seconds) and one data point: 30 s, pulse 120,
// power 50, cadence 90.
const std::string kBlocks = "T0108003C" "X01001E78325A";

// A bike's result frame of card D4C3B2A1 at address 05.
MachineFrame ResultFrame(const std::string& blocks = kBlocks, int protocol = 2, const std::string& card = "D4C3B2A1")
{
    if (protocol >= 3)
        return {"$05R2023000000" + card + "0100" + blocks + "4E\r", protocol};
    return {"$05R20" + card + "01" + blocks + "4E\r", protocol};
}

// The result body of the bike exercise 7001 for kBlocks: the settings as the
// server gave them, the totals and the one data point (power doubled).
const std::string kActivityBody =
    R"({"activity":1,"visit":5001,"training_activity":31,"start_time":"<now>","end_time":"<now>","status":"O",)"
    R"("settings":{"units":"watt","pofm":10,"HR_abort":true,"note":"Zoë's plan","steps":[{"res":10,"rpm":80,)"
    R"("time":60,"HR":120}]},"comments":"","supervisor_comments":"","user_comment":"","user_comment":"",)"
    R"("results":{"total_calories":0,"total_distance":0,"avg_hr":0,"max_hr":0,"avg_watt":0,"avg_rpm":0,)"
    R"("poms":[{"HR":120,"res":100,"rpm":90,"update":0,"time":30}]}})";

constexpr const char* kBoCard = "11223344";
const MachineFrame kBoLoginFrame{"$05L20443322110147\r", 2};
constexpr const char* kBoActivityTarget = "mach-api/visits_activities/7002/";
constexpr const char* kBoVisitTarget = "mach-api/visits/5002/";

MachineFrame BoResultFrame(const std::string& blocks = kBlocks)
{
    return ResultFrame(blocks, 2, "44332211");
}

// A member's second card (a key fob), at the same bike.
constexpr const char* kFobCard = "99887766";
const MachineFrame kFobLoginFrame{"$05L20667788990147\r", 2};

MachineFrame FobResultFrame(const std::string& blocks = kBlocks)
{
    return ResultFrame(blocks, 2, "66778899");
}

// A result that a program which has ended kept on disk: exercise `activity`
// of visit `visit` at the bike, with the close of the visit.
UploadStep KeptResult(int activity, int visit)
{
    UploadStep step;
    step.What = "visit activity " + std::to_string(activity) + " of visit " + std::to_string(visit);
    step.ActivityPath = std::to_string(activity) + "/";
    step.ActivityBody = R"({"status":"F","kept":true})";
    step.VisitFollows = true;
    step.VisitPath = std::to_string(visit) + "/";
    step.VisitBody = R"({"id":)" + std::to_string(visit) + "}";
    step.Machine = "0105";
    step.Port = kPort;
    step.AcknowledgedAtMs = WallClockMs() - 3600 * 1000;
    step.Order = NextUploadOrder();
    return step;
}

class ResultUploadTest : public MachineLinkTest {
protected:
    // The member logged in at the bike on a young visit holding these
    // exercises; the login reply taken from the queue.
    void LogIn(const std::vector<VisitActivity>& activities = {{7001, "N", kBikeActivity}},
               const std::string& rfid = kCard, const MachineFrame& frame = kLoginFrame)
    {
        MakeLink();
        login_ = ServerTimeAgo(30min);
        ServeLogin(primary_, MemberAnswer("Anna", rfid), ProgrammeAnswer(),
                   "[" + VisitObject(5001, login_, activities) + "]");
        Login(frame);
        ASSERT_TRUE(WaitForCodes(1));
        ASSERT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
        ASSERT_FALSE(link_->PopMachineReply().empty());
        ASSERT_EQ(link_->PersonCount(), 1u);
        primary_.ClearRequests();
    }

    std::string VisitEndBody() const
    {
        return R"({"comments":"Visit ended with Quintar Interface","facility":3,"id":5001,"login":")" + login_ +
               R"(","logout":"<now>","training_program":900,"user":77,"visit_type":1})";
    }

    std::vector<std::string> MaskedBodies(const LocalHttpsServer& server) const
    {
        std::vector<std::string> bodies;
        for (const RecordedRequest& request : LinkRecords(server))
            bodies.push_back(MaskStamps(request.Body));
        return bodies;
    }

    // A second member, Bo (card 11223344, member 78), logs in at the same
    // bike on a visit of his own (5002, exercise 7002); the reply is taken
    // from the queue.
    void LogInBo()
    {
        primary_.SetAnswer("GET", "mach-api/trainings/?userid=78&fortoday", {200, ProgrammeAnswer()});
        primary_.SetAnswer("GET", "mach-api/visits/?userid=78&last=1",
                           {200, "[" + VisitObject(5002, ServerTimeAgo(10min), {{7002, "N", kBikeActivity}}, 78) + "]"});
        LogInWithCard(kBoCard, kBoLoginFrame, "Bo", 78);
    }

    // The member `id` logs in at the bike with this card of theirs (another
    // card, a key fob: a listing of its own), on their visit as the server
    // shows it; the reply is taken from the queue.
    void LogInWithCard(const std::string& card, const MachineFrame& frame, const std::string& name, int id)
    {
        primary_.SetAnswer("GET", "mach-api/users/?shortcardrfid=" + card, {200, MemberAnswer(name, card, id)});
        const auto replies = [this] {
            const std::vector<WPARAM> codes = owner_->Codes();
            return std::count(codes.begin(), codes.end(), COMM_REPLY_QUEUED);
        };
        const auto before = replies();
        std::string reply;
        link_->LoginByCard(card, frame, kMachineType, reply);
        ASSERT_TRUE(RunUntil([&] { return replies() > before && !link_->RequestPending(); }));
        ASSERT_FALSE(link_->PopMachineReply().empty());
    }

    // A kept-results folder of the test's own in the temporary folder, its
    // parent made anew (`name` tells the tests apart).
    static std::filesystem::path FreshKeptFolder(const std::string& name)
    {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())) / "Kept results";
        std::filesystem::remove_all(folder.parent_path());
        std::filesystem::create_directories(folder.parent_path());
        return folder;
    }

    // The PUTs the server got, in order.
    static RequestList Puts(const LocalHttpsServer& server)
    {
        RequestList puts;
        for (const auto& request : LinkRequests(server)) {
            if (request.first == "PUT")
                puts.push_back(request);
        }
        return puts;
    }

    std::string login_;
};


TEST_F(ResultUploadTest, AllExercisesDoneTheActivityThenTheVisit)
{
    LogIn();
    PrimaryEquipmentId = 7;
    primary_.SetAnswer("PUT", kActivityTarget, {200, R"({"id":7001})"});
    primary_.SetAnswer("PUT", kVisitTarget, {200, R"({"id":5001})"});
    EXPECT_TRUE(link_->UploadResult(ResultFrame()));
    EXPECT_EQ(link_->PersonCount(), 0u);
    ASSERT_TRUE(WaitUntilIdle());

    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"PUT", kActivityTarget}, {"PUT", kVisitTarget}}));
    EXPECT_EQ(MaskedBodies(primary_), (std::vector<std::string>{kActivityBody, VisitEndBody()}));
    for (const RecordedRequest& request : LinkRecords(primary_))
        EXPECT_EQ(request.Header("Authorization"), BasicAuthorization("prim-user", "prim-pw"));

    ASSERT_TRUE(WaitForEvents(primary_, 1));
    EXPECT_EQ(MaskStamps(EventBodies(primary_)[0]),
              R"({"created":"<now>","event_type":1,"event_level":4,)"
              R"("description":"Exercise ended! Quintar Bike Port:ttyUSB0","equipment":7})");
}

TEST_F(ResultUploadTest, AnExerciseStillOpenLeavesTheVisitOpen)
{
    LogIn({{7001, "N", kBikeActivity}, {7002, "N", kTreadmillActivity}});
    primary_.SetAnswer("PUT", kActivityTarget, {200, R"({"id":7001})"});
    link_->UploadResult(ResultFrame());
    ASSERT_TRUE(WaitUntilIdle());
    ProcessMessagesFor(100ms);
    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"PUT", kActivityTarget}}));
}

struct ServerAnswerCase {
    const char* what;
    std::vector<CannedAnswer> activityAnswers;
    std::vector<CannedAnswer> visitAnswers;
    std::size_t activityPuts;
    std::size_t visitPuts;
    const char* logText;  // a line that tells what happened; "" none asked
    bool shortReceive = false;
};

TEST_F(ResultUploadTest, WhatTheServerDidNotTakeIsTriedAgain)
{
    const CannedAnswer ok(200, "{}");
    const ServerAnswerCase cases[] = {
        {"server error, then taken", {{503, "{}"}, ok}, {ok}, 2, 1, "the server answered 503"},
        {"server error without a body, then taken", {{502}, ok}, {ok}, 2, 1, "the server answered 502"},
        {"too many requests, then taken", {{429, "{}"}, ok}, {ok}, 2, 1, "the server answered 429"},
        {"no answer in time, then taken", {CannedAnswer(200, "{}").After(3s), ok}, {ok}, 2, 1, "exchange failed",
         true},
        {"taken without a body", {{204}}, {ok}, 1, 1, ""},
        {"visit update fails once", {ok}, {{500, "{}"}, ok}, 1, 2, "visit update was not taken"},
        // Neither taken nor refused: a redirect is never followed (its
        // Location is logged), and these are tried again like a 5xx.
        {"a redirect to another host, then taken",
         {CannedAnswer(302, "{}").With("Location", "https://elsewhere.example/mach-api/x/"), ok}, {ok}, 2, 1,
         "a redirect to https://elsewhere.example, not followed"},
        {"a redirect to http, then taken", {CannedAnswer(301).With("Location", "http://127.0.0.1:1/"), ok}, {ok}, 2, 1,
         "the server answered 301"},
        {"not modified, then taken", {{304}, ok}, {ok}, 2, 1, "the server answered 304"},
        {"switching protocols unasked, then taken", {{101}, ok}, {ok}, 2, 1, "was not taken"},
        {"a status of no class, then taken", {{999, "{}"}, ok}, {ok}, 2, 1, "the server answered 999"},
        {"the visit update redirected, then taken", {ok},
         {CannedAnswer(307).With("Location", "https://elsewhere.example/"), ok}, 1, 2,
         "visit update was not taken (the server answered 307)"},
        // Answers about the account, the address, a proxy or time say
        // nothing of the result: it is kept, and the line names what to check.
        {"the account refused (a changed password), then taken",
         {{401, R"({"detail":"Invalid username/password."})"}, ok}, {ok}, 2, 1,
         "the server answered 401): the account was refused; check AuthUsername and AuthPassword in Settings.ini"},
        {"the account may not, then taken", {{403, R"({"detail":"forbidden"})"}, ok}, {ok}, 2, 1,
         "the server answered 403): the account may not do this; check AuthUsername and AuthPassword"},
        {"a proxy in maintenance answers 404, then taken", {{404, "<html>maintenance</html>"}, ok}, {ok}, 2, 1,
         "the server answered 404): nothing at that path: a wrong address, or a proxy; check Address"},
        {"a proxy asks for an account, then taken", {{407}, ok}, {ok}, 2, 1, "check Address in Settings.ini"},
        {"too early, then taken", {{425}, ok}, {ok}, 2, 1, "the server answered 425"},
        {"the visit update refused for the account, then taken", {ok}, {{401, "{}"}, ok}, 1, 2,
         "visit update was not taken (the server answered 401): the account was refused"},
        // A 2xx took it, whatever its body.
        {"taken with a body beyond the answer bound", {{200, std::string(HTTP_MAX_ANSWER_BYTES + 1, ' ')}}, {ok}, 1,
         1, "answer body larger than"},
        // Another try would not change these: dropped with a log line, and
        // the visit is not closed for a result the server did not take.
        {"refused", {{400, R"({"detail":"bad"})"}}, {ok}, 1, 0, "refused the activity result with 400"},
        {"unusable for the server", {{422, R"({"detail":"bad"})"}}, {ok}, 1, 0,
         "refused the activity result with 422 (the server cannot use the result)"},
        {"gone for good", {{410}}, {ok}, 1, 0, "refused the activity result with 410"},
        {"given up after the last attempt", {{500, "{}"}}, {ok}, 4, 0, "given up"},
    };
    for (const ServerAnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        LogIn();
        if (c.shortReceive)
            link_->SetExchangeTimeouts(HttpTimeouts{5000ms, 5000ms, 500ms});
        primary_.SetAnswers("PUT", kActivityTarget, c.activityAnswers);
        primary_.SetAnswers("PUT", kVisitTarget, c.visitAnswers);
        link_->UploadResult(ResultFrame());
        ASSERT_TRUE(WaitUntilIdle());
        EXPECT_FALSE(link_->HasWorkPending());

        RequestList expected(c.activityPuts, {"PUT", kActivityTarget});
        expected.insert(expected.end(), c.visitPuts, {"PUT", kVisitTarget});
        EXPECT_EQ(LinkRequests(primary_), expected);
        // Every attempt carries the body built when the result came.
        const std::vector<std::string> bodies = MaskedBodies(primary_);
        for (std::size_t i = 0; i < bodies.size(); ++i)
            EXPECT_EQ(bodies[i], i < c.activityPuts ? kActivityBody : VisitEndBody()) << i;
        if (*c.logText != '\0') {
            EXPECT_TRUE(output_.AnyLineContains(c.logText));
        }
    }
}

TEST_F(ResultUploadTest, ResultsWithNothingToUploadAreDroppedWithALogLine)
{
    struct DropCase {
        const char* what;
        MachineFrame frame;
        bool taken;          // UploadResult's answer
        std::size_t listed;  // members left listed
        const char* logText;
    };
    const DropCase cases[] = {
        {"no data points", ResultFrame("T0108003C" "X00"), true, 0, "no data points"},
        {"no data-point block", ResultFrame("T0108003C"), true, 0, "no data points"},
        {"unreadable frame", ResultFrame("T0108003C" "X02001E78325A"), false, 1, "cannot be read"},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.what);
        LogIn();
        EXPECT_EQ(link_->UploadResult(c.frame), c.taken);
        EXPECT_EQ(link_->PersonCount(), c.listed);
        EXPECT_EQ(link_->PendingUploadCount(), 0u);
        ProcessMessagesFor(100ms);
        EXPECT_EQ(primary_.RequestCount(), 0u);
        EXPECT_TRUE(output_.AnyLineContains(c.logText));
    }
}

// The visit answer with the visit closed ten minutes after its login.
std::string ClosedVisit(std::string visit, const std::string& login)
{
    const std::string open = R"("logout":null)";
    visit.replace(visit.find(open), open.size(), R"("logout":")" + StampAfter(login, 10min) + R"(")");
    return visit;
}

TEST_F(ResultUploadTest, AResultWhoseMemberNoLinkListsGoesToTheMembersOpenExerciseTheServerShows)
{
    // No login at this link (the program restarted since, the window ran the
    // machines, the port came back under another name): the server names
    // the member of the result's card and their open visit. The result is
    // dropped only where the server says it cannot take it.
    const std::string young = ServerTimeAgo(40min);
    const std::string visit7001 = "[" + VisitObject(5001, young, {{7001, "N", kBikeActivity}}) + "]";
    struct LookupCase {
        const char* what;
        std::vector<CannedAnswer> member;
        std::string lastVisit;
        bool heldBefore;  // an earlier result of exercise 7001 waits in the book
        RequestList expected;
        const char* logText;
    };
    const RequestList lookup = {{"GET", kUserTarget}, {"GET", kLastVisitTarget}};
    const auto then = [&lookup](RequestList more) {
        RequestList all = lookup;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const LookupCase cases[] = {
        {"the member's open exercise at this machine", {{200, MemberAnswer()}}, visit7001, false,
         then({{"PUT", kActivityTarget}, {"PUT", kVisitTarget}}), "the server names member 77"},
        {"the first exercise still to do here, the one a login hands out",
         {{200, MemberAnswer()}},
         "[" + VisitObject(5001, young, {{7000, "F", kBikeActivity}, {7001, "N", kBikeActivity},
                                         {7003, "N", kBikeActivity}}) + "]",
         false, then({{"PUT", kActivityTarget}}), "visit activity 7001/"},
        {"a visit older than two hours, still open", {{200, MemberAnswer()}},
         "[" + VisitObject(5001, ServerTimeAgo(150min), {{7001, "N", kBikeActivity}}) + "]", false,
         then({{"PUT", kActivityTarget}, {"PUT", kVisitTarget}}), "the server names member 77"},
        {"the member answer is no answer yet (503), then the member", {{503, "{}"}, {200, MemberAnswer()}},
         visit7001, false,
         {{"GET", kUserTarget}, {"GET", kUserTarget}, {"GET", kLastVisitTarget}, {"PUT", kActivityTarget},
          {"PUT", kVisitTarget}},
         "could not be looked up"},
        {"no member of that card", {{200, "[]"}}, visit7001, false, {{"GET", kUserTarget}},
         "dropped after its acknowledgement: the server knows no member of that card"},
        {"the member has no visit", {{200, MemberAnswer()}}, "[]", false, lookup,
         "dropped after its acknowledgement: member 77 has no visit"},
        {"the member's last visit is closed", {{200, MemberAnswer()}}, ClosedVisit(visit7001, young), false, lookup,
         "dropped after its acknowledgement: the last visit of member 77 is closed"},
        {"no exercise still to do at this machine", {{200, MemberAnswer()}},
         "[" + VisitObject(5001, young, {{7001, "F", kBikeActivity}, {7002, "N", kTreadmillActivity}}) + "]",
         false, lookup, "holds no exercise still to do at this machine"},
        {"its only exercise here is held already: two results never share it", {{200, MemberAnswer()}}, visit7001,
         true, lookup, "holds no exercise still to do at this machine"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.what);
        MakeLink();
        primary_.ClearRequests();
        link_->SetUploadRetryPolicy(UploadRetryPolicy{200, 200, 10});
        primary_.SetAnswers("GET", kUserTarget, c.member);
        primary_.SetAnswer("GET", kLastVisitTarget, {200, c.lastVisit});
        primary_.SetDefaultAnswer({200, "{}"});
        if (c.heldBefore) {
            // Refused for now by the server itself (not an outage, which the
            // lookup's answers would end), waiting out a long pause.
            link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
            primary_.SetAnswer("PUT", kActivityTarget, {500, "{}"});
            link_->AdoptKeptUpload(KeptResult(7001, 5001));
            ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
            primary_.ClearRequests();
        }
        EXPECT_TRUE(link_->UploadResult(ResultFrame()));
        const std::size_t left = c.heldBefore ? 1u : 0u;
        ASSERT_TRUE(RunUntil([&] {
            return LinkRequests(primary_).size() >= c.expected.size() && !link_->RequestPending() &&
                   link_->PendingUploadCount() == left;
        }, 10s)) << testing::PrintToString(LinkRequests(primary_));
        EXPECT_EQ(LinkRequests(primary_), c.expected);
        EXPECT_TRUE(output_.AnyLineContains(c.logText)) << c.logText;
        // The journal shows a card by its last two characters only.
        EXPECT_TRUE(output_.AnyLineContains("card ******d4 at machine")) << c.logText;
        EXPECT_EQ(output_.LogLinesContaining("a1b2c3d4"), 0u) << c.logText;
    }
}

TEST_F(ResultUploadTest, AResultWaitingForItsMemberInAnOutageIsLookedUpAtOnceWhenTheServerAnswersAgain)
{
    // The lookup of a result's member failed for an outage and waits out a
    // long pause; the server answers another request of the program: the
    // lookup goes now, as a held result would, and the result is taken.
    const std::string visit7001 = "[" + VisitObject(5001, ServerTimeAgo(40min), {{7001, "N", kBikeActivity}}) + "]";
    struct OutageCase {
        const char* what;
        std::vector<CannedAnswer> member;
        std::vector<CannedAnswer> lastVisit;
        RequestList expected;
    };
    const OutageCase cases[] = {
        {"the member answer is 503", {{503, "{}"}, {200, MemberAnswer()}}, {{200, visit7001}},
         {{"GET", kUserTarget}, {"GET", kUserTarget}, {"GET", kLastVisitTarget}, {"PUT", kActivityTarget},
          {"PUT", kVisitTarget}}},
        {"the member answer is 502", {{502, "{}"}, {200, MemberAnswer()}}, {{200, visit7001}},
         {{"GET", kUserTarget}, {"GET", kUserTarget}, {"GET", kLastVisitTarget}, {"PUT", kActivityTarget},
          {"PUT", kVisitTarget}}},
        {"the last-visit answer is 504", {{200, MemberAnswer()}}, {{504, "{}"}, {200, visit7001}},
         {{"GET", kUserTarget}, {"GET", kLastVisitTarget}, {"GET", kUserTarget}, {"GET", kLastVisitTarget},
          {"PUT", kActivityTarget}, {"PUT", kVisitTarget}}},
    };
    for (const OutageCase& c : cases) {
        SCOPED_TRACE(c.what);
        MakeLink();
        primary_.ClearRequests();
        link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
        primary_.SetAnswers("GET", kUserTarget, c.member);
        primary_.SetAnswers("GET", kLastVisitTarget, c.lastVisit);
        primary_.SetDefaultAnswer({200, "{}"});
        const std::size_t failedBefore = output_.LogLinesContaining("could not be looked up");
        EXPECT_TRUE(link_->UploadResult(ResultFrame()));
        ASSERT_TRUE(RunUntil([&] {
            return output_.LogLinesContaining("could not be looked up") > failedBefore && !link_->RequestPending();
        }))
            << testing::PrintToString(LinkRequests(primary_));
        server_answers::Answered(primary_.Address());
        ASSERT_TRUE(RunUntil([&] {
            return LinkRequests(primary_).size() >= c.expected.size() && !link_->RequestPending() &&
                   link_->PendingUploadCount() == 0;
        }, 10s)) << "still waiting out its pause: " << testing::PrintToString(LinkRequests(primary_));
        EXPECT_EQ(LinkRequests(primary_), c.expected);
    }
}

TEST_F(ResultUploadTest, APromptedLookupThatFailsGoesBackToItsPauseUncounted)
{
    // The server answers others but still not the lookup: one lookup per
    // answer that ends an outage's pause, none of the result's two attempts
    // used (a counted one would give it up), and no storm of lookups.
    MakeLink();
    primary_.ClearRequests();
    link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 2});
    primary_.SetAnswer("GET", kUserTarget, {503, "{}"});
    EXPECT_TRUE(link_->UploadResult(ResultFrame()));
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));

    server_answers::Answered(primary_.Address());
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 2 && !link_->RequestPending(); }));
    ASSERT_TRUE(RunUntil([&] { return output_.AnyLineContains("could not be looked up at once either"); }));
    server_answers::Answered(primary_.Address());
    ProcessMessagesFor(300ms);
    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"GET", kUserTarget}, {"GET", kUserTarget}}));
    EXPECT_EQ(link_->PendingUploadCount(), 1u);
    EXPECT_FALSE(output_.AnyLineContains("given up"));
}

TEST_F(ResultUploadTest, TheCardOfTheResultMatchesTheLoginsByTheOneRule)
{
    // The server keeps the card with leading zeros; the frames carry none.
    LogIn({{7001, "N", kBikeActivity}}, "00a1b2c3d4");
    primary_.SetDefaultAnswer({200, "{}"});
    EXPECT_TRUE(link_->UploadResult(ResultFrame()));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"PUT", kActivityTarget}, {"PUT", kVisitTarget}}));
}

TEST_F(ResultUploadTest, TheFramesProtocolVersionDecidesNotTheProcessWideOne)
{
    LogIn({{7001, "N", kBikeActivity}}, kCard, MachineFrame{"$05L2023000000D4C3B2A1010077\r", 3});
    primary_.SetDefaultAnswer({200, "{}"});
    EXPECT_TRUE(link_->UploadResult(ResultFrame("T0108003C" "X01001E78325A", 3)));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(LinkRequests(primary_), (RequestList{{"PUT", kActivityTarget}, {"PUT", kVisitTarget}}));
}

TEST_F(ResultUploadTest, ALoginWaitsForTheUploadsExchangeAndNothingIsLost)
{
    LogIn();
    primary_.SetAnswer("PUT", kActivityTarget, CannedAnswer(200, "{}").After(400ms));
    primary_.SetAnswer("PUT", kVisitTarget, {200, "{}"});
    link_->UploadResult(ResultFrame());
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    // The member is back at the machine while the result is on its way.
    EXPECT_EQ(Login(), "");
    ASSERT_TRUE(RunUntil([&] { return owner_->Messages().size() >= 2 && !link_->RequestPending() &&
                                      link_->PendingUploadCount() == 0; }));

    RequestList expected{{"PUT", kActivityTarget}};
    expected.insert(expected.end(), {{"GET", kUserTarget}, {"GET", kTrainingsTarget}, {"GET", kLastVisitTarget}});
    expected.emplace_back("PUT", kVisitTarget);
    EXPECT_EQ(LinkRequests(primary_), expected);
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED, COMM_REPLY_QUEUED}));
}

// The member taps while her result's exchange runs, and a hand-over begins
// before its answer is handled (the window took the folder over): her login
// waits for that hand-over from behind the upload, asks for her once, and
// nothing reads a wait that has ended meanwhile.
struct BehindAnUploadCase {
    const char* name;
    // How many looks at the hand-over find it under way before it ends.
    int looksWhileUnderWay;
};
void PrintTo(const BehindAnUploadCase& c, std::ostream* out) { *out << c.name; }

class LoginBehindAnUploadDuringAHandOver : public ResultUploadTest,
                                           public testing::WithParamInterface<BehindAnUploadCase> {
protected:
    void TearDown() override
    {
        link_.reset();  // before the book it asks
        ResultUploadTest::TearDown();
    }
    UploadBook book_;
};

TEST_P(LoginBehindAnUploadDuringAHandOver, AsksForTheMemberOnceWhenTheHandOverIsOver)
{
    LogCapture log;
    LogIn();
    bool begun = false;
    int looks = 0;
    book_.SetHandOverPending([&] { return begun && looks++ < GetParam().looksWhileUnderWay; });
    link_->SetUploadBook(&book_);
    primary_.SetAnswer("PUT", kActivityTarget, CannedAnswer(200, "{}").After(400ms));
    primary_.SetAnswer("PUT", kVisitTarget, {200, "{}"});
    link_->UploadResult(ResultFrame());
    ASSERT_TRUE(primary_.WaitForRequests(1, kDeadline));
    EXPECT_EQ(Login(), "");
    begun = true;
    ASSERT_TRUE(RunUntil([&] { return owner_->Messages().size() >= 2 && !link_->RequestPending() &&
                                      link_->PendingUploadCount() == 0; }));

    // Each once: the visit update goes while the login waits.
    RequestList asked = LinkRequests(primary_);
    RequestList expected{{"PUT", kActivityTarget}, {"PUT", kVisitTarget}, {"GET", kUserTarget},
                         {"GET", kTrainingsTarget}, {"GET", kLastVisitTarget}};
    std::sort(asked.begin(), asked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED, COMM_REPLY_QUEUED}));
    EXPECT_FALSE(log.Saw("answer to an earlier request dropped")) << testing::PrintToString(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginBehindAnUploadDuringAHandOver,
                         testing::Values(BehindAnUploadCase{"ends_at_its_first_look", 1},
                                         BehindAnUploadCase{"ends_at_its_second_look", 2},
                                         BehindAnUploadCase{"lasts_a_while", 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultUploadTest, TheResultGoesToTheServerThatKnewTheMember)
{
    MakeLink(true);
    primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
    ServeLogin(second_, MemberAnswer(), ProgrammeAnswer(),
               "[" + VisitObject(5001, ServerTimeAgo(10min), {{7001, "N", kBikeActivity}}) + "]");
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    // Meanwhile the link was pointed back at the primary server.
    link_->SwitchToPrimaryServer();
    second_.ClearRequests();
    primary_.ClearRequests();
    second_.SetDefaultAnswer({200, "{}"});

    EXPECT_TRUE(link_->UploadResult(ResultFrame()));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(LinkRequests(second_), (RequestList{{"PUT", kActivityTarget}, {"PUT", kVisitTarget}}));
    EXPECT_EQ(primary_.RequestCount(), 0u);
}

TEST_F(ResultUploadTest, ALaterResultReplacesAnOlderOneInItsRetryPause)
{
    // The member logged in on the exercise twice, with her card and her key
    // fob, before any result of it was held: both listings carry exercise
    // 7001. Result A is not taken and waits; result B of the fob's login
    // comes. A's retry must not put A over B and close the visit again with
    // the older logout: B replaces A, which is dropped with a line, and B
    // closes the visit.
    LogCapture log;
    LogIn();
    ASSERT_NO_FATAL_FAILURE(LogInWithCard(kFobCard, kFobLoginFrame, "Anna", 77));
    primary_.ClearRequests();
    link_->SetUploadRetryPolicy(UploadRetryPolicy{3000, 3000, 10});
    // Refused by the server itself (no outage: the login's answers leave
    // its pause as it is).
    primary_.SetAnswers("PUT", kActivityTarget, {{500, "{}"}, {200, "{}"}});
    primary_.SetAnswer("PUT", kVisitTarget, {200, "{}"});
    link_->UploadResult(ResultFrame());  // A: 30 s at pulse 120
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
    ASSERT_EQ(link_->PendingUploadCount(), 1u);

    link_->UploadResult(FobResultFrame("T0108003C" "X01003C82325A"));  // B: 60 s at pulse 130
    ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0 && !link_->RequestPending(); }, 20s));
    // A's pause has long passed: it is not tried again.
    ProcessMessagesFor(std::chrono::milliseconds(3500));

    const RequestList uploads = {{"PUT", kActivityTarget}, {"PUT", kActivityTarget}, {"PUT", kVisitTarget}};
    EXPECT_EQ(LinkRequests(primary_), uploads);
    const auto records = LinkRecords(primary_);
    ASSERT_EQ(records.size(), uploads.size());
    const std::string a = R"("HR":120,"res":100,"rpm":90,"update":0,"time":30)";
    const std::string b = R"("HR":130,"res":100,"rpm":90,"update":0,"time":60)";
    EXPECT_NE(records[0].Body.find(a), std::string::npos) << records[0].Body;
    EXPECT_NE(records[1].Body.find(b), std::string::npos) << "the newer result is the last one put: "
                                                          << records[1].Body;
    EXPECT_TRUE(log.Saw("dropped: a newer result of the same visit activity was acknowledged"))
        << testing::PrintToString(log.Lines());
}

// The folder's renames and removals, in the order they happened.
class FolderEvents {
public:
    explicit FolderEvents(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_DELETE);
    }
    ~FolderEvents() { ::close(fd_); }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // "in <name>" for a file renamed into place, "gone <name>" for a removal.
    std::vector<std::string> Read()
    {
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0)
                    events_.push_back(std::string((event->mask & IN_DELETE) != 0 ? "gone " : "in ") + event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return events_;
    }

private:
    int fd_;
    std::vector<std::string> events_;
};

TEST_F(ResultUploadTest, ANewerResultIsOnDiskBeforeTheOlderOnesRecordGoes)
{
    // A kill at any moment leaves at least one of the two records: the
    // newer one, with the visit close, is written before the older goes.
    const std::filesystem::path folder = FreshKeptFolder("kelvo-upload");
    auto spool = std::make_unique<ResultSpool>(folder, [](std::vector<UploadStep>) {});
    LogIn();
    ASSERT_NO_FATAL_FAILURE(LogInWithCard(kFobCard, kFobLoginFrame, "Anna", 77));
    primary_.ClearRequests();
    link_->SetResultSpool(spool.get());
    link_->SetUploadRetryPolicy(UploadRetryPolicy{60000, 60000, 10});
    primary_.SetAnswer("PUT", kActivityTarget, {503, "{}"});
    link_->UploadResult(ResultFrame());  // A, not taken
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
    const auto records = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".result")
                names.push_back(entry.path().filename().string());
        return names;
    };
    ASSERT_TRUE(RunUntil([&] { return records().size() == 1; }));
    const std::string older = records().front();
    FolderEvents events(folder);

    link_->UploadResult(FobResultFrame("T0108003C" "X01003C82325A"));  // B replaces A
    ASSERT_TRUE(RunUntil([&] {
        const std::vector<std::string> seen = events.Read();
        return std::find(seen.begin(), seen.end(), "gone " + older) != seen.end();
    })) << testing::PrintToString(events.Read());
    const std::vector<std::string> seen = events.Read();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().rfind("in ", 0), 0u) << "the newer record first: " << testing::PrintToString(seen);
    ASSERT_EQ(records().size(), 1u);
    std::string why;
    const auto kept = DecodeUploadRecord(
        [&] {
            std::ifstream in(folder / records().front());
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }(),
        why);
    ASSERT_TRUE(kept) << why;
    EXPECT_TRUE(kept->VisitFollows) << "the visit close goes with the newer result";
    link_.reset();
    spool.reset();
    std::filesystem::remove_all(folder.parent_path());
}

TEST_F(ResultUploadTest, AtAStopAResultInItsRetryPauseIsTriedAtOnce)
{
    LogIn();
    link_->SetUploadRetryPolicy(UploadRetryPolicy{60000, 60000, 10});
    primary_.SetAnswers("PUT", kActivityTarget, {{503, "{}"}, {200, "{}"}});
    primary_.SetAnswer("PUT", kVisitTarget, {200, "{}"});
    link_->UploadResult(ResultFrame());
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
    ASSERT_EQ(link_->PendingUploadCount(), 1u);

    // The server is back; the stop does not wait out the minute's pause.
    link_->RetryUploadsNow();
    ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0; }, 10s));
    EXPECT_EQ(LinkRequests(primary_),
              (RequestList{{"PUT", kActivityTarget}, {"PUT", kActivityTarget}, {"PUT", kVisitTarget}}));
}

TEST_F(ResultUploadTest, AResultStillQueuedWhenTheLinkCloses)
{
    LogIn();
    link_->SetUploadRetryPolicy(UploadRetryPolicy{60000, 60000, 10});
    primary_.SetAnswer("PUT", kActivityTarget, {503, "{}"});
    link_->UploadResult(ResultFrame());
    ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
    EXPECT_EQ(link_->PendingUploadCount(), 1u);
    EXPECT_TRUE(link_->HasWorkPending()) << "its port must not close it to make room";
    link_.reset();
    EXPECT_TRUE(output_.AnyLineContains("not delivered: its server link is closed"));
}

TEST_F(ResultUploadTest, ARefusedResultHoldsBackNoResultOfAnotherVisit)
{
    // The server refuses Anna's result again and again (500 for her exercise
    // only); Bo's later one at the same bike, another visit, goes at once,
    // his visit closed after it, while hers waits out its pause.
    struct RefusedCase {
        const char* what;
        bool keptFromAnEarlierRun;
    };
    for (const RefusedCase c : {RefusedCase{"refused in this run", false}, RefusedCase{"kept from an earlier run", true}}) {
        SCOPED_TRACE(c.what);
        if (c.keptFromAnEarlierRun) {
            MakeLink();
            primary_.ClearRequests();
        } else {
            LogIn();
        }
        link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
        primary_.SetAnswer("PUT", kActivityTarget, {500, R"({"detail":"server error"})"});
        primary_.SetDefaultAnswer({200, "{}"});
        if (c.keptFromAnEarlierRun)
            link_->AdoptKeptUpload(KeptResult(7001, 5001));
        else
            link_->UploadResult(ResultFrame());
        ASSERT_TRUE(RunUntil([&] { return Puts(primary_).size() == 1 && !link_->RequestPending(); }));

        ASSERT_NO_FATAL_FAILURE(LogInBo());
        EXPECT_TRUE(link_->UploadResult(BoResultFrame()));
        const RequestList sent{{"PUT", kActivityTarget}, {"PUT", kBoActivityTarget}, {"PUT", kBoVisitTarget}};
        EXPECT_TRUE(RunUntil([&] { return Puts(primary_) == sent && !link_->RequestPending(); }, 10s))
            << testing::PrintToString(LinkRequests(primary_));
        EXPECT_EQ(link_->PendingUploadCount(), 1u) << "Anna's result waits out its pause";
    }
}

TEST_F(ResultUploadTest, TwoResultsOfOneExerciseKeepTheirOrderBehindARefusedOne)
{
    // Anna's result is refused and waits. Bo had logged in on his exercise
    // with his card and his key fob; his first result is refused once, and
    // in its pause the second comes: it replaces the first, and the server
    // ends with it and the visit closed after it, all while Anna's still
    // waits.
    LogIn();
    link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
    primary_.SetAnswer("PUT", kActivityTarget, {500, "{}"});
    primary_.SetAnswers("PUT", kBoActivityTarget, {{500, "{}"}, {200, "{}"}});
    primary_.SetDefaultAnswer({200, "{}"});
    link_->UploadResult(ResultFrame());
    ASSERT_NO_FATAL_FAILURE(LogInBo());
    ASSERT_NO_FATAL_FAILURE(LogInWithCard(kFobCard, kFobLoginFrame, "Bo", 78));
    link_->UploadResult(BoResultFrame());  // 30 s at pulse 120
    ASSERT_TRUE(RunUntil([&] { return Puts(primary_).size() == 2 && !link_->RequestPending(); }, 10s))
        << testing::PrintToString(LinkRequests(primary_));

    link_->UploadResult(FobResultFrame("T0108003C" "X01003C82325A"));  // 60 s at pulse 130
    const RequestList sent{
        {"PUT", kActivityTarget}, {"PUT", kBoActivityTarget}, {"PUT", kBoActivityTarget}, {"PUT", kBoVisitTarget}};
    ASSERT_TRUE(RunUntil([&] { return Puts(primary_) == sent && !link_->RequestPending(); }, 10s))
        << testing::PrintToString(LinkRequests(primary_));
    std::vector<std::string> results;
    for (const RecordedRequest& request : LinkRecords(primary_)) {
        if (request.Target == kBoActivityTarget)
            results.push_back(request.Body);
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].find(R"("HR":120,"res":100,"rpm":90,"update":0,"time":30)"), std::string::npos) << results[0];
    EXPECT_NE(results[1].find(R"("HR":130,"res":100,"rpm":90,"update":0,"time":60)"), std::string::npos) << results[1];
    EXPECT_EQ(link_->PendingUploadCount(), 1u) << "only Anna's result is left";
    EXPECT_TRUE(output_.AnyLineContains("dropped: a newer result of the same visit activity was acknowledged"));
}

TEST_F(ResultUploadTest, AnExchangeWithoutAnswerHoldsBackEveryResultOfTheLink)
{
    // No answer in time: the server may be out of reach, and is tried once
    // per pause, not once per result waiting.
    MakeLink();
    primary_.ClearRequests();
    link_->SetExchangeTimeouts(HttpTimeouts{5000ms, 5000ms, 500ms});
    link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
    primary_.SetDefaultAnswer(CannedAnswer(200, "{}").After(3s));
    link_->AdoptKeptUpload(KeptResult(7001, 5001));
    link_->AdoptKeptUpload(KeptResult(7002, 5002));
    ASSERT_TRUE(RunUntil([&] { return Puts(primary_).size() == 1 && !link_->RequestPending(); }));
    ProcessMessagesFor(1000ms);
    EXPECT_EQ(Puts(primary_), (RequestList{{"PUT", kActivityTarget}}));
    EXPECT_EQ(link_->PendingUploadCount(), 2u);
}

TEST_F(ResultUploadTest, AtAStopARefusedResultKeepsNoOtherFromItsTry)
{
    // Both results wait out their pauses when the stop tries everything once
    // more: Anna's is refused again and waits for the next start; Bo's is
    // still tried, and taken.
    MakeLink();
    primary_.ClearRequests();
    link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
    primary_.SetAnswer("PUT", kActivityTarget, {500, "{}"});
    primary_.SetAnswers("PUT", kBoActivityTarget, {{503, "{}"}, {200, "{}"}});
    primary_.SetDefaultAnswer({200, "{}"});
    link_->AdoptKeptUpload(KeptResult(7001, 5001));
    link_->AdoptKeptUpload(KeptResult(7002, 5002));
    ASSERT_TRUE(RunUntil([&] { return Puts(primary_).size() == 2 && !link_->RequestPending(); }, 10s));
    ASSERT_FALSE(link_->UploadsSettled());

    link_->RetryUploadsNow();
    ASSERT_TRUE(RunUntil([&] { return link_->UploadsSettled() && !link_->RequestPending(); }));
    EXPECT_EQ(Puts(primary_), (RequestList{{"PUT", kActivityTarget},
                                          {"PUT", kBoActivityTarget},
                                          {"PUT", kActivityTarget},
                                          {"PUT", kBoActivityTarget},
                                          {"PUT", kBoVisitTarget}}));
    EXPECT_EQ(link_->PendingUploadCount(), 1u) << "Anna's result is left for the next start";
}

TEST_F(ResultUploadTest, AVisitsCloseWaitsForAnEarlierExerciseOfTheVisitThatIsRetried)
{
    // Exercise 7003 of visit 5001 is refused and waits out its pause; 7001's
    // result, the visit's last, carries the close: it is taken, its close
    // waits. The stop tries 7003 once more: taken, the close follows it;
    // refused again, the close is left for the next start with it.
    constexpr const char* kEarlierTarget = "mach-api/visits_activities/7003/";
    for (const bool takenAtTheStop : {true, false}) {
        SCOPED_TRACE(takenAtTheStop ? "taken at the stop" : "refused at the stop");
        MakeLink();
        primary_.ClearRequests();
        link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
        primary_.SetAnswers("PUT", kEarlierTarget, {{500, "{}"}, {takenAtTheStop ? 200 : 500, "{}"}});
        primary_.SetDefaultAnswer({200, "{}"});
        UploadStep earlier = KeptResult(7003, 5001);
        earlier.ActivityBody = R"({"status":"F","visit":5001})";
        earlier.VisitFollows = false;
        earlier.VisitPath.clear();
        link_->AdoptKeptUpload(earlier);
        link_->AdoptKeptUpload(KeptResult(7001, 5001));
        // Idle after the two activities: the close did not go.
        ASSERT_TRUE(RunUntil([&] { return Puts(primary_).size() == 2 && !link_->RequestPending(); }, 10s))
            << testing::PrintToString(LinkRequests(primary_));
        EXPECT_EQ(Puts(primary_), (RequestList{{"PUT", kEarlierTarget}, {"PUT", kActivityTarget}}));
        EXPECT_TRUE(output_.AnyLineContains("its visit update waits"));

        link_->RetryUploadsNow();
        ASSERT_TRUE(RunUntil([&] { return link_->UploadsSettled() && !link_->RequestPending(); }, 10s));
        RequestList sent{{"PUT", kEarlierTarget}, {"PUT", kActivityTarget}, {"PUT", kEarlierTarget}};
        if (takenAtTheStop)
            sent.push_back({"PUT", kVisitTarget});
        EXPECT_EQ(Puts(primary_), sent);
        EXPECT_EQ(link_->PendingUploadCount(), takenAtTheStop ? 0u : 2u);
        link_.reset();
    }
}

}  // namespace

namespace {

TEST_F(ResultUploadTest, AHeldExerciseCountsAtTheNextLogin)
{
    // Exercise 7001's result waits out a pause (the server refused it once);
    // the server still shows the exercise to do when the member taps again.
    struct HeldCase {
        const char* what;
        std::string visitLogin;
        std::vector<VisitActivity> activities;
        RequestList login;
        char replyLetter;
        // Once the held result goes: its exercise, and the visit's close when
        // the login handed it over.
        RequestList then;
    };
    const RequestList steps = {{"GET", kUserTarget}, {"GET", kTrainingsTarget}, {"GET", kLastVisitTarget}};
    RequestList withNewVisit = steps;
    withNewVisit.push_back({"POST", kVisitsTarget});
    const HeldCase cases[] = {
        {"its only exercise here is not handed out again", ServerTimeAgo(30min), {{7001, "N", kBikeActivity}}, steps,
         'E', {{"PUT", kActivityTarget}}},
        {"the next exercise here is",
         ServerTimeAgo(30min),
         {{7001, "N", kBikeActivity}, {7003, "N", kBikeActivity}},
         steps,
         'P',
         {{"PUT", kActivityTarget}}},
        {"a stale visit is closed after its held exercise, not before",
         ServerTimeAgo(150min),
         {{7001, "N", kBikeActivity}},
         withNewVisit,
         'P',
         {{"PUT", kActivityTarget}, {"PUT", kVisitTarget}}},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.what);
        MakeLink();
        primary_.ClearRequests();
        ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[" + VisitObject(5001, c.visitLogin, c.activities) + "]");
        primary_.SetAnswer("POST", kVisitsTarget,
                           {201, VisitObject(5009, ServerTimeAgo(0s), {{7091, "N", kBikeActivity}})});
        // Refused by the server itself: the login's answers do not end its pause.
        link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
        primary_.SetAnswers("PUT", kActivityTarget, {{500, "{}"}, {200, "{}"}});
        primary_.SetDefaultAnswer({200, "{}"});
        UploadStep held = KeptResult(7001, 5001);
        held.VisitFollows = false;
        held.VisitPath.clear();
        held.VisitBody.clear();
        held.ActivityBody = R"({"visit":5001,"status":"F","kept":true})";
        link_->AdoptKeptUpload(held);
        ASSERT_TRUE(RunUntil([&] { return primary_.RequestCount() == 1 && !link_->RequestPending(); }));
        primary_.ClearRequests();

        Login();
        ASSERT_TRUE(RunUntil([&] { return owner_->Codes().size() == 1 && !link_->RequestPending(); }));
        EXPECT_EQ(LinkRequests(primary_), c.login);
        const std::string reply = link_->PopMachineReply();
        ASSERT_GT(reply.size(), 3u);
        EXPECT_EQ(reply[3], c.replyLetter) << reply;

        primary_.ClearRequests();
        link_->RetryUploadsNow();
        ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0 && !link_->RequestPending(); }, 10s));
        EXPECT_EQ(LinkRequests(primary_), c.then);
    }
}

}  // namespace

namespace {

TEST_F(ResultUploadTest, ResultsWaitingForTheirMemberAreBounded)
{
    // The server does not answer the member lookup: results of members no
    // link lists wait, up to the bound in memory. One more held in memory
    // alone is dropped with a line; one whose frame is on disk (kept at its
    // acknowledgement) waits its turn, and once the server answers it is
    // looked up in this run, not left for the next start.
    struct BoundCase {
        const char* what;
        bool keptAtAcknowledgement;
        const char* line;
    };
    const BoundCase cases[] = {
        {"kept in memory only", false, "dropped: 64 results of this machine already wait"},
        {"kept at its acknowledgement", true, "it waits on disk for its turn"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path folder = FreshKeptFolder("kelvo-bound");
        auto spool = std::make_unique<ResultSpool>(folder, [](std::vector<UploadStep>) {});
        CommunicationLinkFactory ports(spool.get());
        const std::size_t boundLines = output_.LogLinesContaining("already wait for the server to name");
        MakeLink();
        link_->SetResultSpool(spool.get());
        primary_.ClearRequests();
        link_->SetUploadRetryPolicy(UploadRetryPolicy{100, 100, 1000});
        primary_.SetAnswer("GET", kUserTarget, {503, "{}"});
        for (std::size_t i = 0; i < MAX_UNLISTED_RESULTS; ++i)
            EXPECT_TRUE(link_->UploadResult(ResultFrame()));
        EXPECT_EQ(link_->PendingUploadCount(), MAX_UNLISTED_RESULTS);
        EXPECT_EQ(output_.LogLinesContaining("already wait for the server to name"), boundLines);
        MachineFrame beyond = ResultFrame();
        if (c.keptAtAcknowledgement)
            ports.KeepAcknowledged(beyond, PortIdentity{"ttyUSB0", ""});
        EXPECT_EQ(beyond.kept_record.empty(), !c.keptAtAcknowledgement);
        EXPECT_TRUE(link_->UploadResult(beyond));
        EXPECT_EQ(link_->PendingUploadCount(), MAX_UNLISTED_RESULTS + (c.keptAtAcknowledgement ? 1 : 0));
        EXPECT_TRUE(output_.AnyLineContains(c.line)) << testing::PrintToString(output_.LogLines());
        EXPECT_TRUE(link_->HasWorkPending());
        if (c.keptAtAcknowledgement) {
            // The server answers: none of them is its member's, and each
            // goes after its lookup, the one beyond the bound too.
            primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
            EXPECT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0; }, 30s))
                << link_->PendingUploadCount() << " still wait";
            EXPECT_TRUE(RunUntil([&] { return !std::filesystem::exists(folder / beyond.kept_record); }))
                << "its record was left for the next start";
        }
        link_.reset();
        spool.reset();
        std::filesystem::remove_all(folder.parent_path());
    }
}

TEST_F(ResultUploadTest, ResultsBeyondTheBoundSayOnceASpellThatTheyWaitOnDisk)
{
    // The member lookup fails (503): the link fills to its bound, then more
    // results come, each kept at its acknowledgement. One line says they
    // wait on disk for their turn, not one each; once the server answered
    // and they went, the next time the link is over its bound says it again.
    const std::filesystem::path folder = FreshKeptFolder("kelvo-spell");
    auto spool = std::make_unique<ResultSpool>(folder, [](std::vector<UploadStep>) {});
    CommunicationLinkFactory ports(spool.get());
    MakeLink();
    link_->SetResultSpool(spool.get());
    link_->SetUploadRetryPolicy(UploadRetryPolicy{100, 100, 1000});
    int sent = 0;
    const auto overTheBound = [&](int beyond) {
        primary_.SetAnswer("GET", kUserTarget, {503, "{}"});
        for (std::size_t i = 0; i < MAX_UNLISTED_RESULTS; ++i)
            ASSERT_TRUE(link_->UploadResult(ResultFrame()));
        for (int i = 0; i < beyond; ++i) {
            // A result of its own (the data point's time), not the machine's copy.
            char time[5];
            std::snprintf(time, sizeof time, "%04X", ++sent);
            MachineFrame frame = ResultFrame("T0108003CX01" + std::string(time) + "78325A");
            ASSERT_TRUE(ports.KeepAcknowledged(frame, PortIdentity{kPort, ""}));
            ASSERT_FALSE(frame.kept_record.empty());
            ASSERT_TRUE(link_->UploadResult(frame));
        }
        ASSERT_EQ(link_->PendingUploadCount(), MAX_UNLISTED_RESULTS + static_cast<std::size_t>(beyond));
        // The server answers: none of them is a member's, each goes.
        primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
        ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0 && !link_->RequestPending(); }, 30s))
            << link_->PendingUploadCount() << " still wait";
    };
    ASSERT_NO_FATAL_FAILURE(overTheBound(10));
    EXPECT_EQ(output_.LogLinesContaining("waits on disk for its turn"), 1u);
    ASSERT_NO_FATAL_FAILURE(overTheBound(3));
    EXPECT_EQ(output_.LogLinesContaining("waits on disk for its turn"), 2u);
    link_.reset();
    spool.reset();
    std::filesystem::remove_all(folder.parent_path());
}

}  // namespace
