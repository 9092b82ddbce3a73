// The built service program end to end against a gym server that answers one
// step badly, once or for a while, then as usual: a huge flat list, the
// member answer for one card in every shape, a redirect or an odd status to a result's upload, an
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

// The member answer for Anna's card (1a2b3c4d) in every shape the server may
// give it: the members as an array's elements or an object's values, one
// member or several, one member listed once per matching card, card numbers
// sent as JSON numbers. The member taken is greeted, gets a visit, and their
// result reaches the server; where none of several members holds the card, or
// more than one does, the login is refused.
struct MemberAnswerCase {
    const char* name;  // the test's name
    const char* what;
    std::string answer;
    // The card as the bike's frames carry it (machine order), and as the
    // program asks the server for it.
    std::string frameCard;
    std::string card;
    // The member greeted, given a visit and whose result is put; none: the
    // login is refused.
    std::optional<gym::Member> taken;
};

std::vector<MemberAnswerCase> MemberAnswerCases() {
    const gym::Member anna;
    gym::Member annaPadded = anna;
    annaPadded.Card = "001a2b3c4d";
    const gym::Member bo = gym::Bo();
    gym::Member carl = bo;
    carl.Id = 44;
    carl.FirstName = "Carl";
    carl.Card = "55443322";
    gym::Member dora = bo;
    dora.Id = 45;
    dora.FirstName = "Dora";
    dora.Card = anna.Card;
    const auto a = gym::MemberObject(anna);
    const auto ap = gym::MemberObject(annaPadded);
    const auto b = gym::MemberObject(bo);
    const auto c = gym::MemberObject(carl);
    const auto d = gym::MemberObject(dora);
    // A card of digits, sent by the server as a JSON number.
    gym::Member annaDigits = anna;
    annaDigits.Card = "12345678";
    gym::Member boDigits = bo;
    boDigits.Card = "87654321";
    const auto numbered = [](const gym::Member& member) {
        std::string object = gym::MemberObject(member);
        const std::string quoted = "\"" + member.Card + "\"";
        object.replace(object.find(quoted), quoted.size(), member.Card);
        return object;
    };
    const std::string annaFrame = "4D3C2B1A";
    const std::string digitsFrame = "78563412";
    return {
        {"ArrayOneMember", "array, the member alone", "[" + a + "]", annaFrame, anna.Card, anna},
        {"AnotherFirst", "array, another member first", "[" + b + "," + a + "]", annaFrame, anna.Card, anna},
        {"MemberFirst", "array, the member first", "[" + a + "," + b + "]", annaFrame, anna.Card, anna},
        {"NoneHolds", "array, none of them holds the card", "[" + b + "," + c + "]", annaFrame, anna.Card, {}},
        {"TwoHold", "array, two of them hold the card", "[" + d + "," + a + "]", annaFrame, anna.Card, {}},
        {"ObjectOneMember", "object, the member alone", R"({"77":)" + a + "}", annaFrame, anna.Card, anna},
        {"ObjectAnotherFirst", "object, another member first", R"({"78":)" + b + R"(,"77":)" + a + "}", annaFrame,
         anna.Card, anna},
        {"ObjectNoneHolds", "object, none of them holds the card", R"({"78":)" + b + R"(,"44":)" + c + "}",
         annaFrame, anna.Card, {}},
        {"ObjectTwoHold", "object, two of them hold the card", R"({"45":)" + d + R"(,"77":)" + a + "}", annaFrame,
         anna.Card, {}},
        {"SameIdTwice", "array, the member once per matching card", "[" + a + "," + ap + "]", annaFrame, anna.Card,
         anna},
        {"SameIdTwiceBesideAnother", "array, the member twice beside another", "[" + ap + "," + b + "," + a + "]",
         annaFrame, anna.Card, anna},
        {"ObjectSameIdTwice", "object, the member once per matching card", R"({"a":)" + a + R"(,"b":)" + ap + "}",
         annaFrame, anna.Card, anna},
        {"SameIdAsTextAndNumber", "array, the member's id once as text, once as a number",
         "[" + ap + "," + std::string(a).replace(a.find("77"), 2, "\"77\"") + "]", annaFrame, anna.Card, anna},
        {"EntriesThatAreNoMembers", "array, values that are no member beside the member",
         R"([5,null,"x",[],)" + a + "]", annaFrame, anna.Card, anna},
        {"OneMemberOtherCards", "array, one member who holds other cards only", "[" + b + "]", annaFrame, anna.Card,
         bo},
        {"ObjectOneMemberOtherCards", "object, one member who holds other cards only", R"({"78":)" + b + "}",
         annaFrame, anna.Card, bo},
        {"NumberCards", "array, card numbers as JSON numbers", "[" + numbered(boDigits) + "," + numbered(annaDigits) + "]",
         digitsFrame, annaDigits.Card, annaDigits},
    };
}

class MemberAnswerEndToEnd : public HostileServerEndToEnd, public testing::WithParamInterface<std::size_t> {};

TEST_P(MemberAnswerEndToEnd, TheMemberTakenIsTheOneWhoseResultIsPut) {
    const MemberAnswerCase c = MemberAnswerCases()[GetParam()];
    SCOPED_TRACE(c.what);
    gym::Member asked;  // the card the program asks the server for
    asked.Card = c.card;
    for (const gym::Member& member : {gym::Member(), gym::Bo()}) {
        gym::ServeLogin(server_, member, false);
        gym::ServeResultUpload(server_, member);
    }
    if (c.taken) {
        gym::ServeNewVisits(server_, {*c.taken});
    }
    server_.SetAnswer("GET", gym::UserTarget(asked), {200, c.answer});
    ASSERT_NO_FATAL_FAILURE(StartWithMachine());

    const std::string login = "$01L20" + c.frameCard + "0100\r";
    ASSERT_TRUE(line_.Send(login));
    ASSERT_TRUE(line_.WaitForLines(2, Deadline)) << ::testing::PrintToString(line_.Lines()) << child_->Err();
    const std::string answered = line_.Lines().back();
    if (!c.taken) {
        EXPECT_EQ(answered, LineChecksum("$01E20" + c.frameCard + "020000\r").value_or("(no checksum)"));
        EXPECT_EQ(Count("POST", gym::kVisitsTarget), 0u) << ::testing::PrintToString(gym::LinkRequests(server_));
        EXPECT_EQ(Count("GET", gym::TrainingsTarget(member_)), 0u);
        EXPECT_EQ(Count("GET", gym::TrainingsTarget(gym::Bo())), 0u);
        StopCleanly();
        return;
    }
    const gym::Member& taken = *c.taken;
    // The card as the machine sent it, then the member's weight in kg.
    const std::string weight = taken.WeightGrams == 80000 ? "50" : "4B";
    EXPECT_EQ(answered.substr(0, 21), "$01P20" + c.frameCard + "00" + weight + "00M") << answered;
    EXPECT_NE(answered.find("Hi " + taken.FirstName + "S0"), std::string::npos) << answered;
    const std::vector<std::string> opened = gym::BodiesOf(server_, "POST", gym::kVisitsTarget);
    ASSERT_EQ(opened.size(), 1u) << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_NE(opened[0].find("\"user\":" + std::to_string(taken.Id)), std::string::npos) << opened[0];

    // The result of the card's exercise is the taken member's.
    ASSERT_TRUE(line_.Send("$01R20" + c.frameCard + "01T02080012330078X02001E78325A003C7A345800\r"));
    ASSERT_TRUE(line_.WaitForLines(3, Deadline)) << ::testing::PrintToString(line_.Lines()) << child_->Err();
    EXPECT_EQ(line_.Lines().back().rfind("$01A20" + c.frameCard, 0), 0u) << line_.Lines().back();
    EXPECT_TRUE(WaitUntil([&] { return Count("PUT", gym::VisitTarget(taken)) == 1; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    EXPECT_EQ(Count("PUT", gym::ActivityTarget(taken)), 1u);
    EXPECT_EQ(child_->Err().find("no member logged in there"), std::string::npos) << child_->Err();
    StopCleanly();
}

std::string MemberAnswerName(const testing::TestParamInfo<std::size_t>& info) {
    return MemberAnswerCases()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(ForOneCard, MemberAnswerEndToEnd, testing::Range<std::size_t>(0, MemberAnswerCases().size()),
                         MemberAnswerName);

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

// Neither taken nor refused: a redirect (never followed, its Location's
// scheme and host logged, never its path) or a status of no class leaves the
// result to be tried again.
TEST_F(UploadEndToEnd, ARedirectOrAStatusOfNoClassIsTriedAgainNotDropped) {
    const CannedAnswer ok(200, "{}");
    ASSERT_NO_FATAL_FAILURE(AnnasResultAcknowledged(
        {CannedAnswer(302, "{}").With("Location", "https://elsewhere.example/mach-api/visits_activities/6001/"), ok},
        {CannedAnswer(999, "{}"), ok}));
    EXPECT_TRUE(WaitUntil([&] { return Count("PUT", gym::VisitTarget(member_)) == 2; }, kBigAnswerDeadline))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    EXPECT_EQ(Count("PUT", gym::ActivityTarget(member_)), 2u);
    const std::string err = child_->Err();
    EXPECT_NE(err.find("a redirect to https://elsewhere.example, not followed"), std::string::npos) << err;
    EXPECT_EQ(err.find("visits_activities/6001/, not followed"), std::string::npos) << err;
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
