// How long a held result is tried, against local HTTPS servers: the count of
// tries goes on across a stop and a start (kept in the result's record), and
// results held after a failed try go at once when their server answers any
// request again, each once, in their order.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kept_results/ResultSpool.h"
#include "engine/server/Ceventctrl.h"
#include "engine/server/ServerAnswers.h"
#include "engine/settings_model/Globals.h"
#include "platform/json/Json.h"
#include "tests/engine/server/LinkTestSupport.h"
#include "tests/support/log/LogCapture.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFirstTarget = "mach-api/visits_activities/7001/";
constexpr const char* kSecondTarget = "mach-api/visits_activities/7002/";

// A result a program that has ended kept: exercise `activity` of its own
// visit at the bike, without a close.
UploadStep Held(int activity, int tries = 0)
{
    UploadStep step;
    step.What = "visit activity " + std::to_string(activity);
    step.ActivityPath = std::to_string(activity) + "/";
    step.ActivityBody = R"({"status":"F"})";
    step.Machine = "0105";
    step.Port = kPort;
    step.AcknowledgedAtMs = WallClockMs() - 36 * 3600 * 1000LL;
    step.Order = NextUploadOrder();
    step.Attempts = tries;
    return step;
}

class UploadTriesTest : public MachineLinkTest {
protected:
    // A new link, no request seen yet, tried by `policy`.
    void FreshLink(const UploadRetryPolicy& policy)
    {
        MakeLink();
        primary_.ClearRequests();
        link_->SetUploadRetryPolicy(policy);
    }
    std::size_t PutsTo(const std::string& target) const
    {
        const RequestList requests = LinkRequests(primary_);
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            return request.first == "PUT" && request.second == target;
        }));
    }
    RequestList Puts() const
    {
        RequestList puts;
        for (const auto& request : LinkRequests(primary_)) {
            if (request.first == "PUT")
                puts.push_back(request);
        }
        return puts;
    }
};

// ------------------------------------------------------------ tries across a start

// The tries a result was given before the stop count: it gets the rest of
// them after the start, and at least the one try of the start.
struct TriesLeftCase {
    const char* name;
    int triedBefore;
    std::size_t triesNow;
};

void PrintTo(const TriesLeftCase& c, std::ostream* out) { *out << c.name; }

class TriesLeft : public UploadTriesTest, public testing::WithParamInterface<TriesLeftCase> {};

TEST_P(TriesLeft, AreTheTriesAResultKeptOverAShutdownGetsAfterTheStart)
{
    LogCapture log;
    FreshLink(UploadRetryPolicy{20, 20, 4});
    primary_.SetAnswer("PUT", kFirstTarget, {503, "{}"});
    link_->AdoptKeptUpload(Held(7001, GetParam().triedBefore));
    ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0 && !link_->RequestPending(); }, 10s))
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(PutsTo(kFirstTarget), GetParam().triesNow);
    EXPECT_TRUE(log.Saw("given up: the activity result was not taken after " +
                        std::to_string(GetParam().triedBefore + static_cast<int>(GetParam().triesNow)) + " attempts"))
        << testing::PrintToString(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, TriesLeft,
                         testing::Values(TriesLeftCase{"none_yet", 0, 4}, TriesLeftCase{"some", 2, 2},
                                         TriesLeftCase{"one_left", 3, 1},
                                         TriesLeftCase{"more_than_the_policy_gives", 9, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class KeptTries : public UploadTriesTest {
protected:
    void SetUp() override
    {
        UploadTriesTest::SetUp();
        root_ = fs::temp_directory_path() / ("kelvo-tries-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
        folder_ = root_ / kKeptResultsFolderName;
    }
    void TearDown() override
    {
        link_.reset();
        spool_.reset();
        UploadTriesTest::TearDown();
        fs::remove_all(root_);
    }
    void OpenSpool()
    {
        spool_ = std::make_unique<ResultSpool>(folder_, [this](std::vector<UploadStep> steps) {
            recovered_.insert(recovered_.end(), steps.begin(), steps.end());
        });
    }
    // The count of tries the result's record says.
    int TriesOnDisk(const std::string& name) const
    {
        std::ifstream in(folder_ / name);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::string why;
        const std::optional<UploadStep> step = DecodeUploadRecord(text, why);
        return step ? step->Attempts : -1;
    }

    fs::path root_;
    fs::path folder_;
    std::unique_ptr<ResultSpool> spool_;
    std::vector<UploadStep> recovered_;
};

TEST_F(KeptTries, ARecordKeepsItsTriesAndTheNextStartGoesOnFromThem)
{
    LogCapture log;
    OpenSpool();
    MakeLink();
    primary_.ClearRequests();
    link_->SetResultSpool(spool_.get());
    link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
    primary_.SetAnswer("PUT", kFirstTarget, {503, "{}"});
    UploadStep step = Held(7001);
    spool_->Keep(step);
    ASSERT_FALSE(step.RecordName.empty());
    link_->AdoptKeptUpload(step);
    ASSERT_TRUE(RunUntil([&] { return PutsTo(kFirstTarget) == 1 && !link_->RequestPending(); }));
    ASSERT_TRUE(RunUntil([&] { return TriesOnDisk(step.RecordName) == 1; })) << "written after the failed try";

    // A stop (the link goes, its result stays for the next start), the
    // computer off for a weekend, a start.
    link_.reset();
    spool_.reset();
    OpenSpool();
    ASSERT_TRUE(RunUntil([&] { return recovered_.size() == 1; })) << testing::PrintToString(log.Lines());
    EXPECT_EQ(recovered_[0].Attempts, 1);
    MakeLink();
    link_->SetResultSpool(spool_.get());
    link_->SetUploadRetryPolicy(UploadRetryPolicy{600000, 600000, 10});
    primary_.SetAnswer("PUT", kFirstTarget, {200, "{}"});
    link_->AdoptKeptUpload(recovered_[0]);
    EXPECT_TRUE(log.Saw("sent again (1 of its 10 attempts made)")) << testing::PrintToString(log.Lines());
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(PutsTo(kFirstTarget), 2u);
}

// ------------------------------------------------------------ the server answers again

// What answers: the link's own login, an equipment event, another link's
// upload; each a 2xx of a request that is not the held result's.
enum class Answerer { Login, Event, AnotherLinksUpload };

struct AnswerCase {
    const char* name;
    Answerer by;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ServerAnswersAgain : public UploadTriesTest, public testing::WithParamInterface<AnswerCase> {
protected:
    // Two results held after an outage (no answer to their tries), each in a
    // pause of ten minutes.
    void HoldTwo()
    {
        FreshLink(UploadRetryPolicy{600000, 600000, 10});
        primary_.SetAnswers("PUT", kFirstTarget, {{503, "{}"}, {200, "{}"}});
        primary_.SetAnswers("PUT", kSecondTarget, {{503, "{}"}, {200, "{}"}});
        link_->AdoptKeptUpload(Held(7001));
        link_->AdoptKeptUpload(Held(7002));
        ASSERT_TRUE(RunUntil([&] { return Puts().size() == 2 && !link_->RequestPending(); }));
        ASSERT_EQ(link_->PendingUploadCount(), 2u);
    }

    void Answer(Answerer by)
    {
        switch (by) {
        case Answerer::Login:
            ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
                       "[" + VisitObject(5001, ServerTimeAgo(10min), {{7005, "N", kBikeActivity}}) + "]");
            Login();
            break;
        case Answerer::Event:
            PrimaryEquipmentId = 7;
            primary_.SetAnswer("POST", kEventsTarget, {201, "{}"});
            ASSERT_TRUE(QueueEquipmentEvent(2, 4, L"Opened port ttyUSB1", false));
            break;
        case Answerer::AnotherLinksUpload: {
            other_ = std::make_unique<CommunicationCtrl>(L"0106", "ttyUSB1");
            other_->SetOwnerWindow(otherOwner_.Handle());
            primary_.SetAnswer("PUT", "mach-api/visits_activities/7009/", {200, "{}"});
            UploadStep step = Held(7009);
            step.Machine = "0106";
            step.Port = "ttyUSB1";
            other_->AdoptKeptUpload(step);
            break;
        }
        }
    }

    void TearDown() override
    {
        other_.reset();
        UploadTriesTest::TearDown();
    }

    RecordingWindow otherOwner_;
    std::unique_ptr<CommunicationCtrl> other_;
};

TEST_P(ServerAnswersAgain, HeldResultsAreTriedAtOnceInTheirOrder)
{
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(HoldTwo());
    Answer(GetParam().by);
    ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0 && !link_->RequestPending(); }, 10s))
        << "still waiting out their pauses: " << testing::PrintToString(log.Lines());
    RequestList held;
    for (const auto& put : Puts()) {
        if (put.second == kFirstTarget || put.second == kSecondTarget)
            held.push_back(put);
    }
    EXPECT_EQ(held, (RequestList{{"PUT", kFirstTarget},
                                 {"PUT", kSecondTarget},
                                 {"PUT", kFirstTarget},
                                 {"PUT", kSecondTarget}}));
    EXPECT_TRUE(log.Saw("its server answers again; 2 held results are tried now")) << testing::PrintToString(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerAnswersAgain,
                         testing::Values(AnswerCase{"a_login_step", Answerer::Login},
                                         AnswerCase{"an_equipment_event", Answerer::Event},
                                         AnswerCase{"another_links_upload", Answerer::AnotherLinksUpload}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTriesTest, AfterAnExchangeWithoutAnswerTheLinksResultsGoWhenTheServerAnswersAgain)
{
    // The outage of the issue: no answer in time, the link holds every
    // result for its pause; a member's login is answered: the held result
    // and the one that waited behind it go now, in their order.
    LogCapture log;
    FreshLink(UploadRetryPolicy{600000, 600000, 10});
    link_->SetExchangeTimeouts(HttpTimeouts{5000ms, 5000ms, 500ms});
    primary_.SetAnswers("PUT", kFirstTarget, {CannedAnswer(200, "{}").After(2s), CannedAnswer(200, "{}")});
    primary_.SetAnswer("PUT", kSecondTarget, {200, "{}"});
    link_->AdoptKeptUpload(Held(7001));
    link_->AdoptKeptUpload(Held(7002));
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 1 && !link_->RequestPending(); }));
    ASSERT_EQ(link_->PendingUploadCount(), 2u);

    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
               "[" + VisitObject(5001, ServerTimeAgo(10min), {{7005, "N", kBikeActivity}}) + "]");
    Login();
    ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0 && !link_->RequestPending(); }, 10s))
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(Puts(), (RequestList{{"PUT", kFirstTarget}, {"PUT", kFirstTarget}, {"PUT", kSecondTarget}}));
}

TEST_F(UploadTriesTest, AResultThatCameWhileTheLinkWasPausedGoesWhenTheServerAnswersAgain)
{
    // An answer elsewhere prompts the held result, whose try gets no answer
    // either: it goes back to its own pause and the link pauses again. A
    // result comes to the link meanwhile (taken over from an earlier run):
    // it has had no try of its own. The server's next answer ends the link's
    // pause, and it goes at once.
    LogCapture log;
    FreshLink(UploadRetryPolicy{600000, 600000, 10});
    link_->SetExchangeTimeouts(HttpTimeouts{5000ms, 5000ms, 500ms});
    primary_.SetAnswers("PUT", kFirstTarget, {CannedAnswer(200, "{}").After(2s)});
    primary_.SetAnswer("PUT", kSecondTarget, {200, "{}"});
    link_->AdoptKeptUpload(Held(7001));
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 1 && !link_->RequestPending(); }));
    server_answers::Answered(primary_.Address());
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 2 && !link_->RequestPending(); }));
    ASSERT_TRUE(log.Saw("was not taken at once either")) << testing::PrintToString(log.Lines());

    link_->AdoptKeptUpload(Held(7002));
    ProcessMessagesFor(300ms);
    ASSERT_EQ(Puts().size(), 2u) << "the link's pause let a result through";
    server_answers::Answered(primary_.Address());
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 3 && !link_->RequestPending(); }, 5s))
        << "it waits out the link's pause: " << testing::PrintToString(log.Lines());
    EXPECT_EQ(Puts().back(), (std::pair<std::string, std::string>{"PUT", kSecondTarget}));
    EXPECT_EQ(link_->PendingUploadCount(), 1u) << "the prompted result keeps its own pause";
}

TEST_F(UploadTriesTest, APromptTryThatFailsGoesBackToItsPauseUncounted)
{
    // One try each: unavailable again, the held results wait out the pauses
    // they were in, with none of their tries used (two in all here: a
    // counted one more would give them up), and a later answer within the
    // first pause after that try tries nothing. No storm follows.
    LogCapture log;
    FreshLink(UploadRetryPolicy{600000, 600000, 2});
    primary_.SetAnswer("PUT", kFirstTarget, {503, "{}"});
    primary_.SetAnswer("PUT", kSecondTarget, {504, "{}"});
    link_->AdoptKeptUpload(Held(7001));
    link_->AdoptKeptUpload(Held(7002));
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 2 && !link_->RequestPending(); }));

    server_answers::Answered(primary_.Address());
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 4 && !link_->RequestPending(); }));
    server_answers::Answered(primary_.Address());
    ProcessMessagesFor(300ms);
    EXPECT_EQ(Puts(), (RequestList{{"PUT", kFirstTarget},
                                   {"PUT", kSecondTarget},
                                   {"PUT", kFirstTarget},
                                   {"PUT", kSecondTarget}}));
    EXPECT_EQ(link_->PendingUploadCount(), 2u) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Saw("was not taken at once either")) << testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Saw("given up"));
}

// A server that answers other requests while it still refuses results
// (503, or no answer): a held result whose prompted try failed so is
// prompted by a later answer again, once a first pause has passed since
// that try (never sooner, whatever answers come meanwhile), uncounted, and
// goes once the server takes results, however long its own pause has grown.
TEST_F(UploadTriesTest, APromptTryRefusedForAnOutageIsPromptedAgainAfterAFirstPause)
{
    struct Case {
        const char* what;
        CannedAnswer refusal;
    };
    const Case cases[] = {
        {"unavailable", {503, "{}"}},
        {"a gateway's time-out", {504, "{}"}},
    };
    constexpr auto kFirstPause = std::chrono::milliseconds(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Twelve tries made in earlier runs: its own pause is ten minutes.
        FreshLink(UploadRetryPolicy{static_cast<std::uint32_t>(kFirstPause.count()), 600000, 14});
        primary_.SetAnswer("PUT", kFirstTarget, c.refusal);
        link_->AdoptKeptUpload(Held(7001, 12));
        ASSERT_TRUE(RunUntil([&] { return Puts().size() == 1 && !link_->RequestPending(); }));

        server_answers::Answered(primary_.Address());
        ASSERT_TRUE(RunUntil([&] { return Puts().size() == 2 && !link_->RequestPending(); }));
        const auto refusedAgain = std::chrono::steady_clock::now();
        // Answers at once after it: the next try waits out the first pause.
        server_answers::Answered(primary_.Address());
        server_answers::Answered(primary_.Address());
        ASSERT_TRUE(RunUntil([&] { return Puts().size() == 3 && !link_->RequestPending(); }));
        // Seen here a little after the refusal was handled: half the pause
        // tells a deferred try from one sent at once.
        EXPECT_GE(std::chrono::steady_clock::now() - refusedAgain, kFirstPause / 2);
        ProcessMessagesFor(2 * kFirstPause);
        EXPECT_EQ(Puts().size(), 3u) << "no answer since: it is in its own pause";

        // The server takes results again.
        primary_.SetAnswer("PUT", kFirstTarget, {200, "{}"});
        server_answers::Answered(primary_.Address());
        ASSERT_TRUE(RunUntil([&] { return link_->PendingUploadCount() == 0; })) << testing::PrintToString(log.Lines());
        EXPECT_EQ(Puts().size(), 4u);
        EXPECT_FALSE(log.Saw("given up")) << "a prompted try uses none of the result's tries";
    }
}

// A server answering others all the time while it refuses results: once a
// prompted try was refused, a held result gets one try a first pause at
// most, also right after a try at the end of one of its own pauses, with two
// held results as with one. (Its first try and the prompt right after it may
// come together: the server seemed back then.)
TEST_F(UploadTriesTest, AServerAnsweringOthersWhileItRefusesResultsGetsOneTryOfEachAFirstPause)
{
    constexpr auto kFirstPause = 400ms;
    // Timer slack: each try is stamped as the server gets it.
    constexpr auto kSeenLate = 60ms;
    FreshLink(UploadRetryPolicy{static_cast<std::uint32_t>(kFirstPause.count()), 1600, 100});
    primary_.SetAnswer("PUT", kFirstTarget, {503, "{}"});
    primary_.SetAnswer("PUT", kSecondTarget, {503, "{}"});
    std::mutex stamped;
    std::vector<std::chrono::steady_clock::time_point> first, second;
    primary_.OnRequest([&](const RecordedRequest& request) {
        std::scoped_lock lock(stamped);
        if (request.Method == "PUT")
            (request.Target == kFirstTarget ? first : second).push_back(std::chrono::steady_clock::now());
    });
    link_->AdoptKeptUpload(Held(7001));
    link_->AdoptKeptUpload(Held(7002));

    const auto end = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < end) {
        server_answers::Answered(primary_.Address());
        ProcessMessagesFor(20ms);
    }
    primary_.OnRequest({});
    std::scoped_lock lock(stamped);
    for (const auto* tries : {&first, &second}) {
        ASSERT_GE(tries->size(), 2u);
        for (std::size_t i = 2; i < tries->size(); ++i)
            EXPECT_GE((*tries)[i] - (*tries)[i - 1], kFirstPause - kSeenLate)
                << "try " << i + 1 << " of " << tries->size() << " came "
                << std::chrono::duration_cast<std::chrono::milliseconds>((*tries)[i] - (*tries)[i - 1]).count()
                << " ms after the one before";
    }
}

// What does not end a held result's pause: a 2xx when the server itself
// refused the result (500: its tries last their day, however busy the
// gym), an answer that is no success (a proxy's 503 to a login), a 2xx of
// another server.
enum class NotAnAnswer { RefusedResult, LoginUnavailable, AnotherServer };

struct NoPromptCase {
    const char* name;
    int heldWith;
    NotAnAnswer answer;
};

void PrintTo(const NoPromptCase& c, std::ostream* out) { *out << c.name; }

class NoPrompt : public UploadTriesTest, public testing::WithParamInterface<NoPromptCase> {};

TEST_P(NoPrompt, LeavesTheHeldResultInItsPause)
{
    FreshLink(UploadRetryPolicy{600000, 600000, 10});
    primary_.SetAnswer("PUT", kFirstTarget, {GetParam().heldWith, "{}"});
    link_->AdoptKeptUpload(Held(7001));
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 1 && !link_->RequestPending(); }));

    switch (GetParam().answer) {
    case NotAnAnswer::RefusedResult:
        server_answers::Answered(primary_.Address());
        break;
    case NotAnAnswer::LoginUnavailable:
        primary_.SetAnswer("GET", kUserTarget, {503, "<html>down</html>"});
        Login();
        ASSERT_TRUE(RunUntil([&] { return !link_->RequestPending() && primary_.RequestCount() >= 2; }));
        break;
    case NotAnAnswer::AnotherServer:
        server_answers::Answered(second_.Address());
        break;
    }
    ProcessMessagesFor(300ms);
    EXPECT_EQ(Puts().size(), 1u) << "the held result still waits out its pause";
    EXPECT_EQ(link_->PendingUploadCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoPrompt,
                         testing::Values(NoPromptCase{"refused_by_the_server_itself", 500, NotAnAnswer::RefusedResult},
                                         NoPromptCase{"a_login_answered_unavailable", 503, NotAnAnswer::LoginUnavailable},
                                         NoPromptCase{"another_server_answers", 503, NotAnAnswer::AnotherServer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTriesTest, ALinkThatGoesWaitsForNoServer)
{
    FreshLink(UploadRetryPolicy{600000, 600000, 10});
    primary_.SetAnswer("PUT", kFirstTarget, {503, "{}"});
    const std::size_t before = server_answers::WaitingCount();
    link_->AdoptKeptUpload(Held(7001));
    ASSERT_TRUE(RunUntil([&] { return Puts().size() == 1 && !link_->RequestPending(); }));
    EXPECT_EQ(server_answers::WaitingCount(), before + 1);
    link_.reset();
    EXPECT_EQ(server_answers::WaitingCount(), before);
}

}  // namespace
