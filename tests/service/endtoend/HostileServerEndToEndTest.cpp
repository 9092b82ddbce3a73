// The built service program end to end against a gym server that answers one
// step badly, once or for a while, then as usual: a huge flat list, several
// members for one card, a redirect or an odd status to a result's upload, an
// upload's answer beyond the answer bound. The machine's next member is
// answered, and no result is lost or sent again once the server took it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/machine_link/Serialdataparser.h"
#include "platform/http/Http.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/ServiceChildTest.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;

constexpr const char* kPassword = "hostile-Secret-pw";

// Long enough for an answer at the bound to be read under the sanitizers on
// a loaded machine; a reader whose cost grows with the square of the answer
// takes tens of minutes.
constexpr std::chrono::seconds kBigAnswerDeadline{120};

// "[{},{},...]": as many empty objects as the answer bound holds (2.79 M).
std::string FlatList() {
    const std::size_t count = (HTTP_MAX_ANSWER_BYTES - 1) / 3;
    std::string text;
    text.reserve(count * 3 + 1);
    text += '[';
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "{}" : ",{}";
    }
    text += ']';
    return text;
}

// The link's refusal of Anna's login at the bike, as it reaches the line.
std::string AnnasRefusal() {
    return LineChecksum("$01E204D3C2B1A020000\r").value_or("(no checksum)");
}

class HostileServerEndToEnd : public ServiceChildTest {
protected:
    HostileServerEndToEnd() : ServiceChildTest(kPassword) {}

    // The bike plugged in, the program started, the start-up ended and the
    // bike told the port who it is.
    void StartWithMachine() {
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty_.SlavePath());
        child_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out");
        ASSERT_TRUE(child_->Started());
        ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
        ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); }))
            << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
        ASSERT_TRUE(line_.Send(anna_.IdentificationReply));
    }

    // SIGTERM: exit 0, by the program's own stop, not its watchdog.
    void StopCleanly() {
        child_->Signal(SIGTERM);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 0) << child_->Err();
        EXPECT_EQ(child_->Err().find("took longer than"), std::string::npos) << child_->Err();
    }

    std::size_t Count(const std::string& method, const std::string& target) const {
        return gym::BodiesOf(server_, method, target).size();
    }

    PseudoTerminal pty_;
    MachineLine line_{pty_, machine::Polling()};
    std::unique_ptr<ChildProcess> child_;
    const gym::Member member_;
    const machine::BikeExchange& anna_ = machine::kAnnaProtocol2;
};

// One step of Anna's login answered once with the flat list, then as usual.
struct FlatStep {
    const char* what;
    std::string method;
    std::string target;
    CannedAnswer usual;
    // What the first login comes to: Anna's refusal or her reply on the
    // line, or, where the login ends unanswered, a log line.
    std::string firstLine;
    std::string firstLog;
};

std::vector<FlatStep> FlatSteps() {
    const gym::Member anna;
    const std::string refusal = AnnasRefusal();
    const std::string reply = machine::kAnnaProtocol2.Reply;
    return {
        // Of millions of members none holds the card.
        {"member", "GET", gym::UserTarget(anna), {200, "[" + gym::MemberObject(anna) + "]"}, refusal, ""},
        // No programme of the bike among them.
        {"programmes", "GET", gym::TrainingsTarget(anna), {200, gym::TrainingsAnswer()}, refusal, ""},
        // No readable visit first: a new one is opened.
        {"last visit", "GET", gym::LastVisitTarget(anna), {200, "[]"}, reply, ""},
        // No readable new visit: the login ends, the machine may tap again.
        {"new visit", "POST", gym::kVisitsTarget, {201, gym::VisitObject(anna)}, "", "Visit unreadable"},
    };
}

class FlatAnswerEndToEnd : public HostileServerEndToEnd, public testing::WithParamInterface<std::size_t> {};

TEST_P(FlatAnswerEndToEnd, IsReadInTimeAndTheNextLoginIsAnswered) {
    const FlatStep step = FlatSteps()[GetParam()];
    gym::ServeLogin(server_, member_, false);
    gym::ServeNewVisits(server_, {member_});
    server_.SetAnswers(step.method, step.target, {CannedAnswer(200, FlatList()), step.usual});
    ASSERT_NO_FATAL_FAILURE(StartWithMachine());

    ASSERT_TRUE(line_.Send(anna_.Login));
    ASSERT_TRUE(WaitUntil([&] { return Count(step.method, step.target) >= 1; })) << child_->Err();
    if (!step.firstLine.empty()) {
        EXPECT_TRUE(line_.WaitForLine(step.firstLine, kBigAnswerDeadline))
            << ::testing::PrintToString(line_.Lines()) << child_->Err();
    } else {
        EXPECT_TRUE(WaitUntil([&] { return child_->Err().find(step.firstLog) != std::string::npos; },
                              kBigAnswerDeadline))
            << child_->Err();
    }

    // Anna taps again (the port takes the same login again after 4 s): the
    // server answers as usual, and so does the program.
    line_.Clear();
    const auto deadline = std::chrono::steady_clock::now() + kBigAnswerDeadline;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(line_.Send(anna_.Login));
        answered = line_.WaitForLine(anna_.Reply, 6s);
    }
    EXPECT_TRUE(answered) << ::testing::PrintToString(line_.Lines())
                          << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    StopCleanly();
}

std::string FlatStepName(const testing::TestParamInfo<std::size_t>& info) {
    static const char* const names[] = {"Member", "Programmes", "LastVisit", "NewVisit"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachLoginStep, FlatAnswerEndToEnd, testing::Range<std::size_t>(0, 4), FlatStepName);

// A stop asked while the program reads a flat list at the bound ends the
// program by its own stop: asked once the program has spent a second of CPU
// on the answer, or has answered the login already.
TEST_F(HostileServerEndToEnd, AStopWhileAFlatListIsReadEndsTheProgram) {
    gym::ServeLogin(server_, member_, false);
    server_.SetAnswer("GET", gym::UserTarget(member_), {200, FlatList()});
    ASSERT_NO_FATAL_FAILURE(StartWithMachine());
    ASSERT_TRUE(line_.Send(anna_.Login));
    ASSERT_TRUE(WaitUntil([&] { return Count("GET", gym::UserTarget(member_)) >= 1; })) << child_->Err();
    const std::chrono::milliseconds before = ProcessCpu(child_->Pid());
    ASSERT_TRUE(WaitUntil([&] {
        return ProcessCpu(child_->Pid()) - before >= 1s || line_.Count(AnnasRefusal()) > 0;
    }, kBigAnswerDeadline)) << child_->Err();
    StopCleanly();
}

// Several members for Anna's card (1a2b3c4d): the one that holds it is the
// member; none, or more than one: the login is refused.
struct SeveralMembers {
    const char* what;
    std::vector<gym::Member> listed;
    bool annaGreeted;
};

std::vector<SeveralMembers> SeveralMembersCases() {
    const gym::Member anna;
    gym::Member bo;
    bo.Id = 43;
    bo.FirstName = "Bo";
    bo.Card = "99887766";
    gym::Member carl = bo;
    carl.Id = 44;
    carl.FirstName = "Carl";
    carl.Card = "55443322";
    gym::Member boWithAnnasCard = bo;
    boWithAnnasCard.Card = anna.Card;
    return {
        {"another member first", {bo, anna}, true},
        {"the member first", {anna, bo}, true},
        {"none of them holds the card", {bo, carl}, false},
        {"two of them hold the card", {boWithAnnasCard, anna}, false},
    };
}

class SeveralMembersEndToEnd : public HostileServerEndToEnd, public testing::WithParamInterface<std::size_t> {};

TEST_P(SeveralMembersEndToEnd, OnlyTheMemberHoldingTheCardIsGreeted) {
    const SeveralMembers c = SeveralMembersCases()[GetParam()];
    gym::ServeLogin(server_, member_, false);
    gym::ServeNewVisits(server_, {member_});
    std::string answer = "[";
    for (const gym::Member& listed : c.listed) {
        answer += (answer.size() > 1 ? "," : "") + gym::MemberObject(listed);
    }
    answer += "]";
    server_.SetAnswer("GET", gym::UserTarget(member_), {200, answer});
    ASSERT_NO_FATAL_FAILURE(StartWithMachine());

    ASSERT_TRUE(line_.Send(anna_.Login));
    ASSERT_TRUE(line_.WaitForLines(2, Deadline)) << ::testing::PrintToString(line_.Lines()) << child_->Err();
    if (c.annaGreeted) {
        EXPECT_EQ(line_.Count(anna_.Reply), 1u) << ::testing::PrintToString(line_.Lines());
        const std::vector<std::string> opened = gym::BodiesOf(server_, "POST", gym::kVisitsTarget);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_NE(opened[0].find("\"user\":77"), std::string::npos) << opened[0];
    } else {
        EXPECT_EQ(line_.Count(AnnasRefusal()), 1u) << ::testing::PrintToString(line_.Lines());
        EXPECT_EQ(Count("POST", gym::kVisitsTarget), 0u) << ::testing::PrintToString(gym::LinkRequests(server_));
        EXPECT_EQ(Count("GET", gym::TrainingsTarget(member_)), 0u);
    }
    StopCleanly();
}

std::string SeveralMembersName(const testing::TestParamInfo<std::size_t>& info) {
    static const char* const names[] = {"AnotherFirst", "MemberFirst", "NoneHolds", "TwoHold"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(ForOneCard, SeveralMembersEndToEnd, testing::Range<std::size_t>(0, 4), SeveralMembersName);

// Anna's exercise is acknowledged at the bike; the server answers its upload
// as given.
class UploadEndToEnd : public HostileServerEndToEnd {
protected:
    void AnnasResultAcknowledged(std::vector<CannedAnswer> activity, std::vector<CannedAnswer> visit) {
        gym::ServeLogin(server_, member_, true);
        server_.SetAnswers("PUT", gym::ActivityTarget(member_), std::move(activity));
        server_.SetAnswers("PUT", gym::VisitTarget(member_), std::move(visit));
        ASSERT_NO_FATAL_FAILURE(StartWithMachine());
        ASSERT_TRUE(line_.Send(anna_.Login));
        ASSERT_TRUE(line_.WaitForLine(anna_.Reply, Deadline)) << child_->Err();
        ASSERT_TRUE(line_.Send(anna_.Result));
        ASSERT_TRUE(line_.WaitForLine(anna_.Ack, Deadline)) << child_->Err();
    }
};

// Neither taken nor refused: a redirect (never followed, its Location
// logged) or a status of no class leaves the result to be tried again.
TEST_F(UploadEndToEnd, ARedirectOrAStatusOfNoClassIsTriedAgainNotDropped) {
    const CannedAnswer ok(200, "{}");
    ASSERT_NO_FATAL_FAILURE(AnnasResultAcknowledged(
        {CannedAnswer(302, "{}").With("Location", "https://elsewhere.example/mach-api/visits_activities/6001/"), ok},
        {CannedAnswer(999, "{}"), ok}));
    EXPECT_TRUE(WaitUntil([&] { return Count("PUT", gym::VisitTarget(member_)) == 2; }, kBigAnswerDeadline))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    EXPECT_EQ(Count("PUT", gym::ActivityTarget(member_)), 2u);
    const std::string err = child_->Err();
    EXPECT_NE(err.find("a redirect to https://elsewhere.example/mach-api/visits_activities/6001/, not followed"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
    EXPECT_TRUE(WaitUntil([&] { return KeptCount() == 0; })) << child_->Err();
    StopCleanly();
}

// A 2xx took the result, whatever its body: one PUT, then the visit's close.
TEST_F(UploadEndToEnd, ATakenResultWithAnAnswerBeyondTheBoundIsNotSentAgain) {
    ASSERT_NO_FATAL_FAILURE(AnnasResultAcknowledged({CannedAnswer(200, std::string(HTTP_MAX_ANSWER_BYTES + 1, ' '))},
                                                    {CannedAnswer(200, "{}")}));
    EXPECT_TRUE(WaitUntil([&] { return Count("PUT", gym::VisitTarget(member_)) == 1; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    EXPECT_TRUE(WaitUntil([&] { return KeptCount() == 0; })) << child_->Err();
    StopCleanly();
    EXPECT_EQ(Count("PUT", gym::ActivityTarget(member_)), 1u) << ::testing::PrintToString(gym::LinkRequests(server_));
}

}  // namespace
