// The service's engine owner with the real engine, in this process, where the
// test holds the main loop: results whose port closes before they reach the
// server (the device pulled out, the program ending) still reach it, and the
// program's end sends the events still queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/machine_link/Cserialcommthread.h"
#include "engine/server/Ceventctrl.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/settings_model/Globals.h"
#include "platform/devices/Devices.h"
#include "platform/messages/Messages.h"
#include "service/Cmainservicectrl.h"
#include "service/LinkedServiceEngine.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/https/OutageDoor.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace {

using namespace std::chrono_literals;
using machine::MachineLine;

constexpr std::chrono::milliseconds kDeadline = 30s;
constexpr WPARAM kDeviceArrived = 1;
constexpr WPARAM kDeviceRemoved = 2;

// Anna's newer result (average pulse 130, not 120) at a second bike at
// address 02 on the same line, and her login there.
const std::string kNewerResult02 = "$02R204D3C2B1A01T02080012330082X02001E78325A003C7A345800\r";
const std::string kLogin02 = "$02L204D3C2B1A0100\r";
const std::string kNewerPulse = R"("avg_hr":130)";

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline) {
    return ProcessMessagesUntil(condition, limit);
}

// The USB socket the line's adapter sits in.
constexpr const char* kSocket = "1-1.2";

// An FTDI adapter's port in a USB socket (on an interface of its own for the
// second port of a dual adapter).
FakeAdapter AdapterAt(const std::string& name, const std::string& socket = kSocket, int usbInterface = 0) {
    FakeAdapter adapter = FakeAdapter::Ftdi(name);
    adapter.UsbSocket = socket;
    adapter.Interface = usbInterface;
    return adapter;
}

// The settings folder, pointing a link at the test server.
class SettingsFolder : public TempSettingsFolder {
public:
    explicit SettingsFolder(const std::string& address) {
        Write({{"Address", address},
               {"AuthUsername", "gym"},
               {"AuthPassword", "gym-pass"},
               {"Greeting", "Hi"},
               {"CaCertificateFile", LocalHttpsServer::CaFile()}});
    }
};

class LinkedEngine : public testing::Test {
protected:
    void SetUp() override {
        ResetGlobalsForTest();
        KeptLineVersions::Forget();
        tree_.UseAsSystemTree();
        gym::ServeStartup(server_);
        gym::ServeLogin(server_, member_, true);
        gym::ServeResultUpload(server_, member_);
        tree_.Plug(LineAdapter(portName_), pty_.SlavePath());
        ASSERT_NO_FATAL_FAILURE(StartTheService());
    }

    // The service's owner of the engine starts, with the line's port.
    void StartTheService() {
        line_.Clear();
        auto engine = std::make_unique<LinkedServiceEngine>();
        engine_ = engine.get();
        owner_ = std::make_unique<MainServiceCtrl>(std::move(engine));
        serviceWindow_ = owner_->CreateServiceWindow();
        ASSERT_TRUE(RunUntil([&] { return owner_->StartupSession == nullptr; })) << "the start-up did not end";
        ASSERT_EQ(owner_->Ports.size(), 1u);
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
        ASSERT_TRUE(RunUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); }));
    }

    // The service stops (what it holds is kept on disk) and starts again.
    void TheServiceRestarts() {
        owner_.reset();
        EquipmentEventCtrl::DestroyInstance();
        ASSERT_NO_FATAL_FAILURE(StartTheService());
    }

    void TearDown() override {
        owner_.reset();
        EquipmentEventCtrl::DestroyInstance();
        ResetGlobalsForTest();
        KeptLineVersions::Forget();
    }

    // The line's port, under the name given, as its adapter shows it.
    virtual FakeAdapter LineAdapter(const std::string& name) const { return AdapterAt(name); }

    // Anna logs in at the bike and gets her programme.
    void LogIn() {
        ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Login));
        ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));
    }

    // Waits for a line on the machine's side that starts with the text.
    bool WaitForLineStarting(const std::string& start) { return WaitForLineStartingOn(line_, start); }
    static bool WaitForLineStartingOn(MachineLine& line, const std::string& start) {
        return RunUntil([&] {
            for (const std::string& text : line.Lines()) {
                if (text.rfind(start, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    // Anna's result is acknowledged at the bike and not taken (500, after
    // `slow`: refused by the server itself, not an outage that a later
    // answer ends): it then waits out its retry pause.
    void AResultWaitsInItsRetryPause(std::chrono::milliseconds slow = 0ms) {
        server_.SetAnswers("PUT", gym::ActivityTarget(member_),
                           {CannedAnswer(500, R"({"detail":"error"})").After(slow),
                            CannedAnswer(200, R"({"id":)" + std::to_string(member_.VisitActivityId) + "}")});
        LogIn();
        ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
        ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
        ASSERT_TRUE(RunUntil([&] { return ResultPuts() == 1; }));
    }

    // The held result's pause passes: the server takes it, no other result of
    // the exercise, and the visit is closed after it.
    void ExpectTheHeldResultTakenAlone() {
        ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(gym::LinkRequests(server_));
        const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member_));
        ASSERT_EQ(bodies.size(), 2u) << "refused once, then taken: " << ::testing::PrintToString(gym::LinkRequests(server_));
        EXPECT_EQ(bodies[0], bodies[1]);
        EXPECT_EQ(bodies[1].find(kNewerPulse), std::string::npos) << bodies[1];
    }

    // After the newer result: the old one's pause passes, and the server
    // ends with the newer result, the visit closed after it.
    void ExpectTheNewestResultLast() {
        ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(gym::LinkRequests(server_));
        ProcessMessagesFor(6s);
        const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member_));
        ASSERT_EQ(bodies.size(), 2u) << ::testing::PrintToString(gym::LinkRequests(server_));
        EXPECT_NE(bodies[0], bodies[1]);
        EXPECT_NE(bodies[1].find(kNewerPulse), std::string::npos) << bodies[1];
        const auto requests = gym::LinkRequests(server_);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), std::make_pair(std::string("PUT"), gym::VisitTarget(member_)))
            << ::testing::PrintToString(requests);
    }

    // The adapter goes away: the port's controller is deleted.
    void ThePortGoes() {
        tree_.Unplug(portName_);
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceRemoved, 0));
        ASSERT_TRUE(RunUntil([&] { return owner_->Ports.empty(); }));
    }

    // The adapter comes back in its socket (under the name given): a new
    // controller opens the port.
    void ThePortComesBack(const std::string& name = "ttyUSB0") {
        line_.Clear();
        portName_ = name;
        tree_.Plug(LineAdapter(portName_), pty_.SlavePath());
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
        ASSERT_EQ(owner_->Ports.size(), 1u);
    }

    void ThePortGoesAndComesBack() {
        ASSERT_NO_FATAL_FAILURE(ThePortGoes());
        ThePortComesBack();
    }

    // Anna's visit holds a second bike exercise (6003, its target returned);
    // she rides her first and the server takes it.
    std::string HerFirstOfTwoRidesIsTaken() {
        const std::string secondRide = "mach-api/visits_activities/6003/";
        server_.SetAnswer("GET", gym::LastVisitTarget(member_),
                          {200, "[" + gym::VisitWithBikeExercises(member_, {member_.VisitActivityId, 6003}) + "]"});
        server_.SetAnswer("PUT", secondRide, {200, R"({"id":6003})"});
        LogIn();
        EXPECT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
        EXPECT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
        EXPECT_TRUE(RunUntil([&] { return ResultPuts() == 1; })) << ::testing::PrintToString(gym::LinkRequests(server_));
        return secondRide;
    }

    std::size_t ResultPuts() const { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member_)).size(); }
    std::size_t VisitPuts() const { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member_)).size(); }

    const gym::Member member_;
    // The name the line's port has now.
    std::string portName_ = "ttyUSB0";
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    SettingsFolder settings_{server_.Address()};
    PseudoTerminal pty_;
    MachineLine line_{pty_, machine::RunningMainLoop()};
    LinkedServiceEngine* engine_ = nullptr;
    std::unique_ptr<MainServiceCtrl> owner_;
    WindowHandle serviceWindow_ = NullWindow;
};

// The adapter pulled out while the result is at the server: the machine's
// link stays until the server has the result and the visit is closed.
TEST_F(LinkedEngine, APortPulledOutDuringAnUploadKeepsItsLinkUntilTheResultIsDelivered) {
    server_.SetAnswer("PUT", gym::ActivityTarget(member_),
                      CannedAnswer(200, R"({"id":)" + std::to_string(member_.VisitActivityId) + "}").After(3000ms));
    LogIn();
    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return ResultPuts() == 1; }));

    ThePortGoes();
    EXPECT_EQ(engine_->KeptLinkCount(), 1u) << "the link went with its port";

    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << "the visit was not closed after the port went";
    ASSERT_TRUE(RunUntil([&] { return gym::HasEventStartingWith(server_, "Exercise ended! "); }));
    // No device comes or goes: the delivered link is let go all the same.
    EXPECT_TRUE(RunUntil([&] { return engine_->KeptLinkCount() == 0; })) << "the delivered link is still kept";
}

// The result acknowledged on the line but not yet taken from the port when
// the program ends: the end hands it to the member's link, which delivers it,
// and the exercise's event is sent before the engine is gone.
TEST_F(LinkedEngine, TheProgramsEndDeliversAnAcknowledgedResultAndSendsTheQueuedEvents) {
    LogIn();
    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    // Waiting without the main loop: the port's notice stays queued.
    MachineLine quiet(pty_, machine::Polling());
    ASSERT_TRUE(quiet.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_EQ(ResultPuts(), 0u);

    owner_.reset();
    EXPECT_EQ(ResultPuts(), 1u) << "the acknowledged result was lost";
    EXPECT_EQ(VisitPuts(), 1u);
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Exercise ended! "))
        << ::testing::PrintToString(gym::EventDescriptions(server_));
}

// The member moves to another machine on the line while her first result
// waits out its retry pause, the server still showing her exercise to do:
// it is not handed out again there, and her result is taken once its pause
// has passed.
TEST_F(LinkedEngine, AHeldResultsExerciseIsNotHandedOutAtTheNextMachine) {
    AResultWaitsInItsRetryPause();
    ASSERT_TRUE(line_.Send(kLogin02));
    ASSERT_TRUE(WaitForLineStarting("$02E2")) << ::testing::PrintToString(line_.Lines());
    EXPECT_FALSE(WaitForLineStarting("$02P2"));
    ExpectTheHeldResultTakenAlone();
}

// She had logged in at both machines before either result came (both got
// the exercise); the newer result comes while the older one's exchange
// still runs: the newer waits for it, and the older, not taken, is not
// tried again.
TEST_F(LinkedEngine, ANewerResultWaitsForAnOlderOneUnderWayWhichIsThenNotRetried) {
    ASSERT_TRUE(line_.Send(kLogin02));
    ASSERT_TRUE(WaitForLineStarting("$02P2"));
    AResultWaitsInItsRetryPause(2500ms);
    ASSERT_TRUE(line_.Send(kNewerResult02));
    ASSERT_TRUE(WaitForLineStarting("$02A2"));
    ExpectTheNewestResultLast();
}

// The port glitches while Anna exercises: her result, acknowledged by the
// port's new controller, still reaches the server through the link that
// listed her, and her visit is closed after it.
TEST_F(LinkedEngine, AMembersResultAfterThePortCameBackReachesTheServer) {
    LogCapture log;
    LogIn();
    ThePortGoesAndComesBack();
    EXPECT_EQ(engine_->KeptLinkCount(), 1u) << "the link that lists Anna went with its port";

    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_EQ(engine_->KeptLinkCount(), 0u) << "the new controller did not take the kept link back";
    const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member_));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(R"("avg_hr":120)"), std::string::npos) << bodies[0];
    EXPECT_FALSE(log.Saw("result dropped")) << ::testing::PrintToString(log.Lines());
}

// A protocol-3 bike sends its result again the moment its port is back,
// before it answers the port's new identification request: it is read and
// acknowledged by protocol 3, as the bike said before the glitch.
TEST_F(LinkedEngine, AResultRightAfterThePortCameBackIsReadByTheVersionItsMachineAnnounced) {
    const machine::BikeExchange& anna3 = machine::kAnnaProtocol3;
    ASSERT_TRUE(line_.Send(anna3.IdentificationReply));
    ASSERT_TRUE(line_.Send(anna3.Login));
    ASSERT_TRUE(line_.WaitForLine(anna3.Reply, kDeadline));
    ThePortGoesAndComesBack();

    ASSERT_TRUE(line_.Send(anna3.Result));
    ASSERT_TRUE(line_.WaitForLine(anna3.Ack, kDeadline)) << ::testing::PrintToString(line_.Lines());
    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(gym::LinkRequests(server_));
}

// The member logs in again at the machine after the glitch: the kept link
// that lists her is used again, and her result reaches the server once.
TEST_F(LinkedEngine, ALoginAfterThePortCameBackUsesTheKeptLink) {
    LogCapture log;
    LogIn();
    ThePortGoesAndComesBack();
    LogIn();
    EXPECT_TRUE(log.Saw("the kept server link of machine 0101 is used again"));
    EXPECT_EQ(engine_->KeptLinkCount(), 0u);

    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_EQ(ResultPuts(), 1u);
}

// The port goes away and comes back while the first result waits out its
// retry pause in the kept link; the member taps again there: her held
// exercise is not handed out again, and the held result is taken once.
TEST_F(LinkedEngine, AHeldResultInAKeptLinkCountsAtTheLoginAfterThePortCameBack) {
    AResultWaitsInItsRetryPause();
    ThePortGoes();
    ASSERT_EQ(engine_->KeptLinkCount(), 1u);

    ThePortComesBack();
    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(WaitForLineStarting("$01E2")) << ::testing::PrintToString(line_.Lines());
    ExpectTheHeldResultTakenAlone();
}

// A machine that missed its acknowledgement sends the same result again, at
// some moment of the first copy's life. Anna's visit holds two rides at
// bikes (exercises 6001 and 6003): the copy is acknowledged again and taken
// nowhere, her result is on exercise 6001 alone, and the visit stays open
// for her second ride.
class ResultSentAgain;
struct SentAgainRow {
    const char* Name;
    bool LogsIn = true;
    // Before the first copy, between it and the second, after the second.
    std::function<void(ResultSentAgain&)> Before = {};
    std::function<void(ResultSentAgain&)> Between = {};
    std::function<void(ResultSentAgain&)> After = {};
    // The PUTs of exercise 6001 the server gets (each attempt of one result).
    std::size_t Puts = 1;
};
void PrintTo(const SentAgainRow& row, std::ostream* out) { *out << row.Name; }

class ResultSentAgain : public LinkedEngine, public testing::WithParamInterface<SentAgainRow> {
public:
    static constexpr int kSecondRide = 6003;
    // The rows reach the fixture's parts.
    using LinkedEngine::line_;
    using LinkedEngine::member_;
    using LinkedEngine::server_;
    using LinkedEngine::TheServiceRestarts;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LinkedEngine::SetUp());
        server_.SetAnswer("GET", gym::LastVisitTarget(member_),
                          {200, "[" + gym::VisitWithBikeExercises(member_, {member_.VisitActivityId, kSecondRide}) + "]"});
        server_.SetAnswer("PUT", SecondRideTarget(), {200, R"({"id":6003})"});
    }

    static std::string SecondRideTarget() {
        return "mach-api/visits_activities/" + std::to_string(kSecondRide) + "/";
    }
    std::size_t KeptRecords() const {
        std::size_t count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it(ResultSpool::FolderBesideSettings(), error), end;
             !error && it != end; it.increment(error)) {
            count += it->path().extension() == ".result";
        }
        return count;
    }

    // The server answers the first try of the result with this status.
    void FirstTryAnswered(int status) {
        server_.SetAnswers("PUT", gym::ActivityTarget(member_),
                           {CannedAnswer(status, R"({"detail":"later"})"),
                            CannedAnswer(200, R"({"id":)" + std::to_string(member_.VisitActivityId) + "}")});
    }
    void WaitForPuts(std::size_t puts) {
        ASSERT_TRUE(RunUntil([&] { return ResultPuts() >= puts; })) << ::testing::PrintToString(log_.Lines());
    }

    LogCapture log_;
};

TEST_P(ResultSentAgain, IsAcknowledgedAgainAndTakenNowhere) {
    const SentAgainRow& row = GetParam();
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    const auto run = [this](const std::function<void(ResultSentAgain&)>& step) {
        if (step) {
            step(*this);
        }
    };
    run(row.Before);
    if (row.LogsIn) {
        LogIn();
    }
    ASSERT_TRUE(line_.Send(anna.Result));
    ASSERT_TRUE(line_.WaitForLine(anna.Ack, kDeadline));
    run(row.Between);
    line_.Clear();
    ASSERT_TRUE(line_.Send(anna.Result));
    ASSERT_TRUE(line_.WaitForLine(anna.Ack, kDeadline)) << "the copy was not acknowledged again";
    run(row.After);

    ASSERT_TRUE(RunUntil([&] { return ResultPuts() == row.Puts && KeptRecords() == 0; }, 60s))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << ::testing::PrintToString(log_.Lines());
    ProcessMessagesFor(1500ms);
    const std::vector<std::string> bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member_));
    ASSERT_EQ(bodies.size(), row.Puts) << ::testing::PrintToString(gym::LinkRequests(server_));
    for (const std::string& body : bodies) {
        EXPECT_EQ(body, bodies.front()) << "another result on her exercise";
    }
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", SecondRideTarget()).empty())
        << "the copy was taken onto her second ride: " << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_EQ(VisitPuts(), 0u) << "the visit was closed before her second ride";
    EXPECT_TRUE(log_.Saw("Result of card ******4d at machine 0101 (port ttyUSB0): the machine sent it again")) << ::testing::PrintToString(log_.Lines());
    EXPECT_FALSE(log_.Saw("1a2b3c4d")) << ::testing::PrintToString(log_.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    WhenTheCopyComes, ResultSentAgain,
    testing::Values(
        SentAgainRow{"AtOnce"},
        SentAgainRow{"AfterTwoSeconds", true, {}, [](ResultSentAgain&) { ProcessMessagesFor(2s); }},
        SentAgainRow{"AfterTheUploadWasTaken", true, {},
                     [](ResultSentAgain& test) {
                         test.WaitForPuts(1);
                         ASSERT_TRUE(RunUntil([&] { return test.KeptRecords() == 0; }));
                     }},
        SentAgainRow{"AfterA503", true, [](ResultSentAgain& test) { test.FirstTryAnswered(503); },
                     [](ResultSentAgain& test) { test.WaitForPuts(1); }, {}, 2},
        // No link lists her (the service started again while she rode) and
        // the server is out when the result comes: it waits for her lookup.
        SentAgainRow{"WhileItsMembersLookupWaits", false,
                     [](ResultSentAgain& test) {
                         test.server_.SetAnswers("GET", gym::UserTarget(test.member_),
                                                 {CannedAnswer(503, R"({"detail":"down"})"),
                                                  CannedAnswer(200, "[" + gym::MemberObject(test.member_) + "]")});
                     },
                     [](ResultSentAgain& test) {
                         ASSERT_TRUE(RunUntil([&] { return test.log_.Saw("its member could not be looked up"); }));
                     }},
        // The service stops while the server refuses the result, and starts
        // again: the copy meets the next start.
        SentAgainRow{"AfterARestart", true, [](ResultSentAgain& test) { test.FirstTryAnswered(500); },
                     [](ResultSentAgain& test) {
                         test.WaitForPuts(1);
                         ASSERT_NO_FATAL_FAILURE(test.TheServiceRestarts());
                     },
                     {}, 2},
        // Bo logs in at the second bike of the data box before the copy, and
        // his result follows it.
        SentAgainRow{"BetweenAnotherMachinesFrames", true,
                     [](ResultSentAgain& test) {
                         gym::ServeLogin(test.server_, gym::Bo(), true);
                         gym::ServeResultUpload(test.server_, gym::Bo());
                     },
                     [](ResultSentAgain& test) {
                         ASSERT_TRUE(test.line_.Send(machine::kBoProtocol2.Login));
                         ASSERT_TRUE(test.line_.WaitForLine(machine::kBoProtocol2.Reply, kDeadline));
                     },
                     [](ResultSentAgain& test) {
                         ASSERT_TRUE(test.line_.Send(machine::kBoProtocol2.Result));
                         ASSERT_TRUE(test.line_.WaitForLine(machine::kBoProtocol2.Ack, kDeadline));
                         ASSERT_TRUE(RunUntil([&] {
                             return gym::BodiesOf(test.server_, "PUT", gym::ActivityTarget(gym::Bo())).size() == 1;
                         }));
                     }}),
    [](const testing::TestParamInfo<SentAgainRow>& info) { return std::string(info.param.Name); });

// Anna rides at the bike on address 01; something happens meanwhile (the
// service restarts, the adapter moves to another socket), and the server is
// out when her result comes, so it waits (for its member's lookup, or for
// the server). A second after the server is back she logs in at her next
// bike, address 02: her first result goes on its own exercise, the login
// is not handed that exercise, and her visit is closed once, after its
// exercises.
struct NextLoginRow {
    const char* Name;
    enum class Meanwhile { Restart, AdapterMove } Event;
    int Exercises;          // bike exercises of her visit: 6001 (and 6003)
    bool VisitOldAtLogin;   // the visit began over 2 h before her next login
};
void PrintTo(const NextLoginRow& row, std::ostream* out) { *out << row.Name; }

class NextLoginAfterAnOutage : public LinkedEngine, public testing::WithParamInterface<NextLoginRow> {
protected:
    static constexpr int kSecondRide = 6003;

    std::string Visit(std::chrono::seconds startedAgo) const {
        std::vector<int> exercises{member_.VisitActivityId};
        if (GetParam().Exercises == 2) {
            exercises.push_back(kSecondRide);
        }
        return "[" + gym::VisitWithBikeExercises(member_, exercises, startedAgo) + "]";
    }
    static std::string SecondRideTarget() { return "mach-api/visits_activities/" + std::to_string(kSecondRide) + "/"; }
    // Where a request stands among those the server got (-1: never).
    std::ptrdiff_t LastAt(const std::string& target) const {
        const auto requests = gym::LinkRequests(server_);
        for (std::size_t i = requests.size(); i > 0; --i) {
            if (requests[i - 1] == std::make_pair(std::string("PUT"), target)) {
                return static_cast<std::ptrdiff_t>(i - 1);
            }
        }
        return -1;
    }

    LogCapture log_;
};

TEST_P(NextLoginAfterAnOutage, EveryResultGoesOnceOnItsOwnExerciseAndTheVisitClosesAfterThem) {
    const NextLoginRow& row = GetParam();
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    server_.SetAnswer("GET", gym::LastVisitTarget(member_), {200, Visit(60s)});
    server_.SetAnswer("PUT", SecondRideTarget(), {200, R"({"id":6003})"});
    gym::Member renewed = member_;
    renewed.VisitId = 5009;
    renewed.VisitActivityId = 6009;
    gym::ServeNewVisits(server_, {renewed});
    LogIn();

    if (row.Event == NextLoginRow::Meanwhile::Restart) {
        ASSERT_NO_FATAL_FAILURE(TheServiceRestarts());
    } else {
        ASSERT_NO_FATAL_FAILURE(ThePortGoes());
        line_.Clear();
        tree_.Plug(AdapterAt("ttyUSB3", "1-1.4"), pty_.SlavePath());
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    }

    // The server is out when her result comes: each request's first answer.
    const std::string taken = R"({"id":)" + std::to_string(member_.VisitActivityId) + "}";
    server_.SetAnswers("GET", gym::UserTarget(member_),
                       {CannedAnswer(503, R"({"detail":"down"})"), CannedAnswer(200, "[" + gym::MemberObject(member_) + "]")});
    server_.SetAnswers("PUT", gym::ActivityTarget(member_),
                       {CannedAnswer(503, R"({"detail":"down"})"), CannedAnswer(200, taken)});
    const std::size_t before = gym::LinkRequests(server_).size();
    ASSERT_TRUE(line_.Send(anna.Result));
    ASSERT_TRUE(line_.WaitForLine(anna.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return gym::LinkRequests(server_).size() > before; }));
    ProcessMessagesFor(1s);

    // Back: her next login a second later, her visit as the server shows it then.
    if (row.VisitOldAtLogin) {
        server_.SetAnswer("GET", gym::LastVisitTarget(member_), {200, Visit(3h)});
    }
    ASSERT_TRUE(line_.Send(kLogin02));
    const bool secondRide = row.Exercises == 2 && !row.VisitOldAtLogin;
    if (secondRide) {
        ASSERT_TRUE(WaitForLineStarting("$02P2")) << ::testing::PrintToString(log_.Lines());
        ASSERT_TRUE(line_.Send(kNewerResult02));
        ASSERT_TRUE(WaitForLineStarting("$02A2"));
    }
    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; }, 60s))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << ::testing::PrintToString(log_.Lines());
    ProcessMessagesFor(3s);

    const std::vector<std::string> first = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member_));
    ASSERT_FALSE(first.empty());
    for (const std::string& body : first) {
        EXPECT_EQ(body.find(kNewerPulse), std::string::npos) << "her second ride's result on her first: " << body;
    }
    const std::vector<std::string> second = gym::BodiesOf(server_, "PUT", SecondRideTarget());
    if (secondRide) {
        ASSERT_EQ(second.size(), 1u) << ::testing::PrintToString(gym::LinkRequests(server_));
        EXPECT_NE(second[0].find(kNewerPulse), std::string::npos) << second[0];
    } else {
        EXPECT_TRUE(second.empty()) << "her first result went on her second ride";
    }
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(renewed)).empty());
    EXPECT_EQ(VisitPuts(), 1u) << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_LT(LastAt(gym::ActivityTarget(member_)), LastAt(gym::VisitTarget(member_)))
        << "the visit was closed before her first exercise was taken: "
        << ::testing::PrintToString(gym::LinkRequests(server_));
    if (secondRide) {
        EXPECT_LT(LastAt(SecondRideTarget()), LastAt(gym::VisitTarget(member_)));
    }
    EXPECT_FALSE(log_.Saw("dropped after its acknowledgement")) << ::testing::PrintToString(log_.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    WhileSheRides, NextLoginAfterAnOutage,
    testing::Values(NextLoginRow{"RestartVisitOfOne", NextLoginRow::Meanwhile::Restart, 1, false},
                    NextLoginRow{"RestartVisitOfTwo", NextLoginRow::Meanwhile::Restart, 2, false},
                    NextLoginRow{"RestartVisitOverTwoHoursOld", NextLoginRow::Meanwhile::Restart, 2, true},
                    NextLoginRow{"AdapterMoveVisitOfOne", NextLoginRow::Meanwhile::AdapterMove, 1, false},
                    NextLoginRow{"AdapterMoveVisitOfTwo", NextLoginRow::Meanwhile::AdapterMove, 2, false},
                    NextLoginRow{"AdapterMoveVisitOverTwoHoursOld", NextLoginRow::Meanwhile::AdapterMove, 2, true}),
    [](const testing::TestParamInfo<NextLoginRow>& info) { return std::string(info.param.Name); });

// Anna's visit holds two rides at bikes (6001, 6003), and the server's visit
// answer still shows her first ride open after it took its result. The
// service restarts between her rides (the evening's update, a crash): her
// second ride goes on her second exercise, never over her first, and
// closes the visit.
TEST_F(LinkedEngine, ASecondRideAfterARestartIsNotPutOverTheFirstTheServerStillShowsOpen) {
    LogCapture log;
    const std::string secondRide = HerFirstOfTwoRidesIsTaken();
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    ProcessMessagesFor(500ms);
    ASSERT_NO_FATAL_FAILURE(TheServiceRestarts());

    LogIn();
    // Her second ride: another pulse in its points.
    const std::string second = "$01R204D3C2B1A01T02080012330078X02001E79325A003C7A345800\r";
    ASSERT_TRUE(line_.Send(second));
    ASSERT_TRUE(line_.WaitForLine(anna.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return ResultPuts() == 2 || VisitPuts() == 1; }, 30s))
        << ::testing::PrintToString(gym::LinkRequests(server_));
    ProcessMessagesFor(1500ms);
    EXPECT_EQ(ResultPuts(), 1u) << "her second ride was put over her first: "
                                << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", secondRide).size(), 1u);
    EXPECT_EQ(VisitPuts(), 1u);
}

// Anna's visit holds two exercises at this bike with the same programme (a
// warm-up and a cool-down), and the bike sends the same bytes for both (no
// pulse belt, the programme holds the power): her second ride comes after a
// login of hers at the bike, so it is her second result, not a copy of the
// first the bike sends again.
TEST_F(LinkedEngine, ASecondRideOfTheSameBytesAfterHerNextLoginGoesOnHerSecondExercise) {
    LogCapture log;
    const std::string secondRide = HerFirstOfTwoRidesIsTaken();
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;

    // She gets off and taps again: a call of hers seen under 4 s before is
    // the same call.
    ProcessMessagesFor(4500ms);
    line_.Clear();
    LogIn();
    ASSERT_TRUE(line_.Send(anna.Result));
    ASSERT_TRUE(line_.WaitForLine(anna.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; }, 20s))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(ResultPuts(), 1u);
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", secondRide).size(), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Saw("the machine sent it again")) << ::testing::PrintToString(log.Lines());
}

// What another program on the same settings file left when it ended: a
// result of machine 0101 on ttyUSB0 (another member's) that the server had
// refused. The server refuses it once more, then takes it.
class TakenOverResult : public LinkedEngine {
protected:
    static constexpr int kOtherActivity = 6101;

    // Left through `port`, on the adapter at that USB interface ("" for none).
    void LeaveARefusedResultOfMachine0101(const std::string& port = "ttyUSB0", const std::string& device = "") {
        server_.SetAnswers("PUT", OtherTarget(), {CannedAnswer(503, R"({"detail":"down"})"), CannedAnswer(200, "{}")});
        const std::filesystem::path kept = ResultSpool::FolderBesideSettings();
        std::filesystem::create_directories(kept);
        std::ofstream(kept / "4242-ended-1.result", std::ios::binary) << EncodeUploadRecord(Left(port, device));
    }

    static UploadStep Left(const std::string& port, const std::string& device) {
        UploadStep left;
        left.What = "card 99aa99aa at machine 0101, visit activity 6101 of visit 5101";
        left.ActivityPath = std::to_string(kOtherActivity) + "/";
        left.ActivityBody = R"({"status":"F"})";
        left.Machine = "0101";
        left.Port = port;
        left.PortDevice = device;
        left.AcknowledgedAtMs = WallClockMs();
        left.Order = NextUploadOrder();
        return left;
    }

    // Taken over (the folder is looked at again now and then) and refused.
    void WaitForItsFirstTry() {
        ASSERT_TRUE(RunUntil([&] { return OtherPuts() == 1; })) << ::testing::PrintToString(log_.Lines());
    }

    // Anna's result after the port came back reaches the server once (it
    // does not wait for the refused one), and the taken-over one is tried
    // again after its pause.
    void ExpectAnnasResultTakenOnce() {
        ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
        ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
        ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(log_.Lines());
        EXPECT_EQ(ResultPuts(), 1u);
        EXPECT_TRUE(RunUntil([&] { return OtherPuts() == 2; })) << "the taken-over result was not retried";
        EXPECT_FALSE(log_.Saw("no member logged in there")) << ::testing::PrintToString(log_.Lines());
    }

    static std::string OtherTarget() {
        return "mach-api/visits_activities/" + std::to_string(kOtherActivity) + "/";
    }
    std::size_t OtherPuts() const { return gym::BodiesOf(server_, "PUT", OtherTarget()).size(); }

    LogCapture log_;
};

// Anna is listed at the open port's link of machine 0101 when the result is
// taken over: it goes through her link, not a second link of that machine
// and port which the port would take back first after a glitch.
TEST_F(TakenOverResult, GoesThroughTheOpenPortsLinkOfItsMachine) {
    LogIn();
    LeaveARefusedResultOfMachine0101();
    WaitForItsFirstTry();
    EXPECT_EQ(engine_->KeptLinkCount(), 0u) << "a second link of machine 0101 on ttyUSB0";

    ThePortGoesAndComesBack();
    ExpectAnnasResultTakenOnce();
}

// The port is away, Anna's link kept for her, when the result is taken over:
// it joins her kept link, and the port takes that one link back.
TEST_F(TakenOverResult, GoesThroughTheKeptLinkOfItsMachine) {
    LogIn();
    ThePortGoes();
    LeaveARefusedResultOfMachine0101();
    WaitForItsFirstTry();
    EXPECT_EQ(engine_->KeptLinkCount(), 1u) << "a second link of machine 0101 on ttyUSB0";

    ThePortComesBack();
    ExpectAnnasResultTakenOnce();
}

// The record was left when the adapter was ttyUSB0; in this run it came back
// in its socket as ttyUSB1, where Anna is listed: the result goes through
// her link, the one link of that machine on that adapter.
TEST_F(TakenOverResult, GoesThroughTheLinkOfItsAdapterUnderItsNewName) {
    ThePortGoes();
    ThePortComesBack("ttyUSB1");
    LogIn();
    const std::string device = UsbPortOf("ttyUSB1");
    ASSERT_FALSE(device.empty());
    LeaveARefusedResultOfMachine0101("ttyUSB0", device);
    WaitForItsFirstTry();
    EXPECT_EQ(engine_->KeptLinkCount(), 0u) << "a second link of machine 0101 on that adapter";

    ExpectAnnasResultTakenOnce();
}

// A record written when a port was known by its USB interface alone, left
// through the port that is ttyUSB0 now: on that interface its port's name
// tells the port, so it goes through Anna's link there.
TEST_F(TakenOverResult, LeftWithTheInterfaceAloneGoesThroughTheLinkOfThePortOfItsName) {
    LogIn();
    const std::string interfaceAlone = SplitUsbPort(UsbPortOf("ttyUSB0")).Interface;
    ASSERT_FALSE(interfaceAlone.empty());
    LeaveARefusedResultOfMachine0101("ttyUSB0", interfaceAlone);
    WaitForItsFirstTry();
    EXPECT_EQ(engine_->KeptLinkCount(), 0u) << "a second link of machine 0101 on ttyUSB0";

    ThePortGoesAndComesBack();
    ExpectAnnasResultTakenOnce();
}

// ------------------------------------------------ held through an outage ---

// Results a run killed while the gym's line to the server was down left
// (the door shut: no answer at all), with the tries they had made then, of
// one machine or of a machine each. The service starts with the line still
// down (and stops and starts again), its links try them and pause; the line
// comes back. Every one reaches the server within seconds of its first
// answer, in the order they came.
struct HeldRow {
    const char* Name;
    bool MachineEach;    // one link each, or all in the link of one machine
    int StopsWhileDown;  // stops and starts while the line is down
};
void PrintTo(const HeldRow& row, std::ostream* out) { *out << row.Name; }

class HeldThroughAnOutage : public LinkedEngine, public testing::WithParamInterface<HeldRow> {
protected:
    static constexpr int kHeld = 8;
    static constexpr int kFirstActivity = 7001;

    void SetUp() override {
        settings_.Write({{"Address", door_.Address()},
                         {"AuthUsername", "gym"},
                         {"AuthPassword", "gym-pass"},
                         {"Greeting", "Hi"},
                         {"CaCertificateFile", LocalHttpsServer::CaFile()}});
        LinkedEngine::SetUp();
    }

    static std::string Target(int at) {
        return "mach-api/visits_activities/" + std::to_string(kFirstActivity + at) + "/";
    }

    // What the run before left: each result with `at` tries made (their
    // pauses 5 s and more), oldest first.
    void LeaveHeldResults() {
        const std::filesystem::path kept = ResultSpool::FolderBesideSettings();
        std::filesystem::create_directories(kept);
        for (int at = 0; at < kHeld; ++at) {
            server_.SetAnswer("PUT", Target(at), {200, "{}"});
            UploadStep left;
            left.What = "held result " + std::to_string(at);
            left.ActivityPath = std::to_string(kFirstActivity + at) + "/";
            left.ActivityBody = R"({"status":"F"})";
            left.Machine = GetParam().MachineEach ? "010" + std::to_string(at + 1) : "0101";
            left.Port = "ttyUSB0";
            left.AcknowledgedAtMs = WallClockMs();
            left.Order = NextUploadOrder();
            left.Attempts = at;
            std::ofstream(kept / ("4242-ended-" + std::to_string(at) + ".result"), std::ios::binary)
                << EncodeUploadRecord(left);
        }
    }

    // The service stops and starts again while the line is down: its
    // start-up and its links get no answer.
    void RestartWhileTheLineIsDown() {
        owner_.reset();
        EquipmentEventCtrl::DestroyInstance();
        auto engine = std::make_unique<LinkedServiceEngine>();
        engine_ = engine.get();
        owner_ = std::make_unique<MainServiceCtrl>(std::move(engine));
        serviceWindow_ = owner_->CreateServiceWindow();
    }

    std::vector<std::string> HeldTaken() const {
        std::vector<std::string> taken;
        for (const auto& [method, target] : gym::LinkRequests(server_)) {
            if (method == "PUT" && target.rfind("mach-api/visits_activities/70", 0) == 0) {
                taken.push_back(target);
            }
        }
        return taken;
    }

    OutageDoor door_{server_.Port()};
    LogCapture log_;
};

TEST_P(HeldThroughAnOutage, AllGoWithinSecondsOfTheServersFirstAnswerInOrder) {
    door_.Shut();
    LeaveHeldResults();
    for (int start = 0; start <= GetParam().StopsWhileDown; ++start) {
        RestartWhileTheLineIsDown();
        // The links try, get no answer and pause (5 s, 10 s, ...).
        ProcessMessagesFor(16s);
    }
    ASSERT_TRUE(HeldTaken().empty());

    const std::size_t before = server_.RequestCount();
    door_.Open();
    ASSERT_TRUE(RunUntil([&] { return server_.RequestCount() > before; }, 120s)) << "nothing reached the server";
    const auto firstAnswer = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntil([&] { return HeldTaken().size() >= static_cast<std::size_t>(kHeld); }, 60s))
        << ::testing::PrintToString(HeldTaken()) << ::testing::PrintToString(log_.Lines());
    EXPECT_LT(std::chrono::steady_clock::now() - firstAnswer, 5s) << ::testing::PrintToString(log_.Lines());
    std::vector<std::string> inOrder;
    for (int at = 0; at < kHeld; ++at) {
        inOrder.push_back(Target(at));
    }
    std::vector<std::string> taken = HeldTaken();
    if (GetParam().MachineEach) {
        // Links of their own go side by side.
        std::sort(taken.begin(), taken.end());
    }
    EXPECT_EQ(taken, inOrder);
}

INSTANTIATE_TEST_SUITE_P(LinkedEngine, HeldThroughAnOutage,
                         testing::Values(HeldRow{"OneMachine", false, 0}, HeldRow{"AMachineEach", true, 0},
                                         HeldRow{"OneMachineThroughAStop", false, 1},
                                         HeldRow{"AMachineEachThroughAStop", true, 1}),
                         [](const testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.Name); });

// ------------------------------------------- logins after a port glitch ---

// Members who log in at the bike at address 01 after Anna, each with a card,
// a name, a weight and a visit of their own.
gym::Member MemberAt01(int id, std::string name, std::string card, int kg) {
    gym::Member member;
    member.Id = id;
    member.FirstName = std::move(name);
    member.Card = std::move(card);
    member.WeightGrams = kg * 1000;
    member.VisitId = 5000 + id;
    member.VisitActivityId = 6000 + id;
    return member;
}

// The card as the machine sends it: its bytes in reverse order, upper case.
std::string MachineCardField(const std::string& card) {
    std::string field;
    for (std::size_t at = card.size(); at >= 2; at -= 2) {
        field += card.substr(at - 2, 2);
    }
    for (char& c : field) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return field;
}

std::string LoginAt01(const gym::Member& member) { return "$01L20" + MachineCardField(member.Card) + "0100\r"; }
// The start of the member's login reply at the bike: address, card field.
std::string ReplyStartAt01(const gym::Member& member) { return "$01P20" + MachineCardField(member.Card); }
// The member's result at the bike, and the start of its acknowledgement.
std::string ResultAt01(const gym::Member& member) {
    return "$01R20" + MachineCardField(member.Card) + "01T02080012330078X02001E78325A003C7A345800\r";
}
std::string AckStartAt01(const gym::Member& member) { return "$01A20" + MachineCardField(member.Card); }

class LoginsAfterAPortGlitch : public LinkedEngine {
protected:
    // The member logs in at the bike and gets their own reply, greeted by
    // name; no other member's reply comes on the line.
    void LogsInAndGetsTheirOwnReply(const gym::Member& member) {
        line_.Clear();
        ASSERT_TRUE(line_.Send(LoginAt01(member)));
        ASSERT_TRUE(WaitForLineStarting(ReplyStartAt01(member)))
            << member.FirstName << " got no reply of their own: " << ::testing::PrintToString(line_.Lines());
        for (const std::string& line : line_.Lines()) {
            EXPECT_EQ(line.rfind(ReplyStartAt01(member), 0), 0u) << member.FirstName << " got " << line;
            EXPECT_NE(line.find("Hi " + member.FirstName), std::string::npos) << line;
        }
    }

    // The server's PUTs of the member's result (or of their visit's close).
    std::size_t PutsOf(const gym::Member& member, bool visit) const {
        return gym::BodiesOf(server_, "PUT", visit ? gym::VisitTarget(member) : gym::ActivityTarget(member)).size();
    }

    bool ServerGot(const std::string& method, const std::string& target) const {
        const auto requests = gym::LinkRequests(server_);
        return std::find(requests.begin(), requests.end(), std::make_pair(method, target)) != requests.end();
    }

    const gym::Member bo_ = MemberAt01(78, "Bo", "5e6f7a8b", 80);
    const gym::Member cai_ = MemberAt01(79, "Cai", "11223344", 64);
    const gym::Member dan_ = MemberAt01(80, "Dan", "55667788", 91);
};

// Anna is listed at the bike; Bo logs in, the server is slow on his lookup,
// and the adapter drops out and comes back meanwhile. Bo's login ends while
// the link is kept, and queues nothing: Cai and Dan, logging in after the
// port came back, each get their own reply.
TEST_F(LoginsAfterAPortGlitch, EachLoginAfterThePortCameBackGetsItsOwnReply) {
    LogCapture log;
    LogIn();
    gym::ServeLogin(server_, bo_, true, 4000ms);
    gym::ServeLogin(server_, cai_, true);
    gym::ServeLogin(server_, dan_, true);
    ASSERT_TRUE(line_.Send(LoginAt01(bo_)));
    ASSERT_TRUE(RunUntil([&] { return ServerGot("GET", gym::UserTarget(bo_)); }));

    ThePortGoes();
    ASSERT_EQ(engine_->KeptLinkCount(), 1u) << "the link that lists Anna went with its port";
    // Bo's lookup is answered while the link is kept.
    ASSERT_TRUE(RunUntil([&] {
        return log.Saw("answer for card ******8b dropped") || ServerGot("GET", gym::LastVisitTarget(bo_));
    }));
    ProcessMessagesFor(500ms);
    EXPECT_TRUE(log.Saw("Login of card ******8b at machine 0101 (port ttyUSB0) dropped"))
        << ::testing::PrintToString(log.Lines());

    ThePortComesBack();
    LogsInAndGetsTheirOwnReply(cai_);
    LogsInAndGetsTheirOwnReply(dan_);
    EXPECT_FALSE(ServerGot("GET", gym::TrainingsTarget(bo_))) << "Bo's login went on without his machine";
}

// Anna is listed at the bike at address 01 when the port glitches; when it is
// back, a treadmill answers at address 01. It is not answered while she is
// listed at the bike's kept link, and her result still reaches the server
// through that link, with no line saying the open port closed.
TEST_F(LoginsAfterAPortGlitch, AnotherMachineAtTheAddressOfAKeptLinksMemberIsNotAnswered) {
    gym::ServeLogin(server_, bo_, true);
    LogIn();
    ThePortGoesAndComesBack();
    LogCapture log;
    ASSERT_TRUE(line_.Send("$01L20" + MachineCardField(bo_.Card) + "0200\r"));
    EXPECT_TRUE(RunUntil([&] {
        return log.Saw("Port ttyUSB0: login of machine 0201 dropped, the kept server link of machine 0101 at that "
                       "address still has work");
    })) << ::testing::PrintToString(log.Lines());
    ProcessMessagesFor(1s);
    EXPECT_FALSE(ServerGot("GET", gym::UserTarget(bo_))) << "the treadmill's login went to the server";
    for (const std::string& line : line_.Lines()) {
        EXPECT_NE(line.rfind("$01P", 0), 0u) << "the treadmill got a login reply: " << line;
    }

    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(ResultPuts(), 1u);
    EXPECT_FALSE(log.Saw("closed")) << ::testing::PrintToString(log.Lines());
}

// ------------------------------------------- an adapter back under a new name ---

// The adapter drops out and comes back in its USB socket as ttyUSB1 (the
// kernel gave the next name while the old one was still held): Anna's result
// there reaches the server through the link that lists her.
TEST_F(LinkedEngine, AResultThroughTheAdapterBackUnderANewNameReachesTheServer) {
    LogCapture log;
    LogIn();
    ThePortGoes();
    ThePortComesBack("ttyUSB1");
    ASSERT_EQ(engine_->KeptLinkCount(), 1u);

    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return VisitPuts() == 1; })) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(ResultPuts(), 1u);
    EXPECT_EQ(engine_->KeptLinkCount(), 0u) << "the port did not take the kept link back";
    EXPECT_TRUE(log.Saw("Port ttyUSB1: the kept server link of machine 0101 is used again (0 result(s), 1 listed "
                        "member(s)), it served this machine on port ttyUSB0"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Saw("result dropped")) << ::testing::PrintToString(log.Lines());
}

// Two adapters, each with a bike at address 01: Anna's on the line's adapter,
// Bo's on a second. Both drop out and come back under other names; each
// result reaches the server through the link that lists its member.
struct TwoAdaptersBack {
    const char* Shows;
    FakeAdapter BosBefore;
    FakeAdapter AnnasAfter;
    FakeAdapter BosAfter;
};

void PrintTo(const TwoAdaptersBack& row, std::ostream* out) { *out << row.Shows; }

class TwoAdaptersReplugged : public LoginsAfterAPortGlitch, public testing::WithParamInterface<TwoAdaptersBack> {};

TEST_P(TwoAdaptersReplugged, EachResultReachesTheServerThroughItsMembersLink) {
    const TwoAdaptersBack& row = GetParam();
    gym::ServeLogin(server_, bo_, true);
    gym::ServeResultUpload(server_, bo_);
    PseudoTerminal bosPty;
    MachineLine bosLine{bosPty, machine::RunningMainLoop()};
    tree_.Plug(row.BosBefore, bosPty.SlavePath());
    ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
    ASSERT_TRUE(bosLine.WaitForLine(machine::kIdentificationRequest, kDeadline));
    LogIn();
    ASSERT_TRUE(bosLine.Send(LoginAt01(bo_)));
    ASSERT_TRUE(WaitForLineStartingOn(bosLine, ReplyStartAt01(bo_)));

    tree_.Unplug(portName_);
    tree_.Unplug(row.BosBefore.Name);
    ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceRemoved, 0));
    ASSERT_TRUE(RunUntil([&] { return owner_->Ports.empty(); }));
    ASSERT_EQ(engine_->KeptLinkCount(), 2u);
    line_.Clear();
    bosLine.Clear();
    tree_.Plug(row.AnnasAfter, pty_.SlavePath());
    tree_.Plug(row.BosAfter, bosPty.SlavePath());
    ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
    ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    ASSERT_TRUE(bosLine.WaitForLine(machine::kIdentificationRequest, kDeadline));

    LogCapture log;
    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    // Bo's result at his bike at address 01.
    std::string bosResult = machine::kBoProtocol2.Result;
    bosResult.replace(0, 3, "$01");
    ASSERT_TRUE(bosLine.Send(bosResult));
    ASSERT_TRUE(WaitForLineStartingOn(bosLine, "$01A20" + MachineCardField(bo_.Card)));

    ASSERT_TRUE(RunUntil([&] { return PutsOf(member_, true) == 1 && PutsOf(bo_, true) == 1; }))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(PutsOf(member_, false), 1u);
    EXPECT_EQ(PutsOf(bo_, false), 1u);
    EXPECT_EQ(engine_->KeptLinkCount(), 0u);
    EXPECT_FALSE(log.Saw("dropped")) << ::testing::PrintToString(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    LinkedEngine, TwoAdaptersReplugged,
    testing::Values(TwoAdaptersBack{"two adapters on a hub swap their names", AdapterAt("ttyUSB1", "1-1.3"),
                                    AdapterAt("ttyUSB1"), AdapterAt("ttyUSB0", "1-1.3")},
                    TwoAdaptersBack{"the two ports of a dual adapter, back under new names",
                                    AdapterAt("ttyUSB1", kSocket, 1), AdapterAt("ttyUSB2"),
                                    AdapterAt("ttyUSB3", kSocket, 1)}),
    [](const testing::TestParamInfo<TwoAdaptersBack>& info) {
        return info.index == 0 ? std::string("HubSwap") : std::string("DualAdapter");
    });

// ------------------------------------------- the ports of a quad adapter ---

// A MosChip quad adapter, whose driver puts its four ports on one USB
// interface: a bike at address 01 on its first port (the line, ttyUSB0) and
// one on its second (ttyUSB1). The adapter drops out and comes back, under
// the same names or others; each port takes back its own machine's kept link.
struct QuadBack {
    const char* Name;
    const char* Shows;
    std::string FirstPortAfter;
    std::string SecondPortAfter;
};

void PrintTo(const QuadBack& row, std::ostream* out) { *out << row.Shows; }

class QuadAdapterReplugged : public LoginsAfterAPortGlitch, public testing::WithParamInterface<QuadBack> {
protected:
    void SetUp() override {
        LoginsAfterAPortGlitch::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (const gym::Member& member : {bo_, cai_}) {
            gym::ServeLogin(server_, member, true);
            gym::ServeResultUpload(server_, member);
        }
        tree_.Plug(SecondPort(secondName_), secondPty_.SlavePath());
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
        ASSERT_TRUE(second_.WaitForLine(machine::kIdentificationRequest, kDeadline));
        ASSERT_EQ(owner_->Ports.size(), 2u);
    }

    FakeAdapter LineAdapter(const std::string& name) const override {
        return FakeAdapter::MosChipQuad(name, kSocket, 0);
    }
    static FakeAdapter SecondPort(const std::string& name) { return FakeAdapter::MosChipQuad(name, kSocket, 1); }

    // The adapter is pulled out and back: both ports close, and open again
    // under the row's names.
    void TheAdapterIsReplugged() {
        tree_.Unplug(portName_);
        tree_.Unplug(secondName_);
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceRemoved, 0));
        ASSERT_TRUE(RunUntil([&] { return owner_->Ports.empty(); }));
        line_.Clear();
        second_.Clear();
        portName_ = GetParam().FirstPortAfter;
        secondName_ = GetParam().SecondPortAfter;
        tree_.Plug(LineAdapter(portName_), pty_.SlavePath());
        tree_.Plug(SecondPort(secondName_), secondPty_.SlavePath());
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
        ASSERT_TRUE(second_.WaitForLine(machine::kIdentificationRequest, kDeadline));
        ASSERT_EQ(owner_->Ports.size(), 2u);
    }

    // The member logs in at the second port's bike and gets their own reply.
    void LogsInOnTheSecondPort(const gym::Member& member) {
        ASSERT_TRUE(second_.Send(LoginAt01(member)));
        ASSERT_TRUE(WaitForLineStartingOn(second_, ReplyStartAt01(member)))
            << member.FirstName << " got no reply: " << ::testing::PrintToString(second_.Lines());
    }

    // The member's result at the bike of that port, acknowledged.
    static void ExercisesOn(MachineLine& line, const gym::Member& member) {
        ASSERT_TRUE(line.Send(ResultAt01(member)));
        ASSERT_TRUE(WaitForLineStartingOn(line, AckStartAt01(member)));
    }

    // Each member's result reached the server once, their visit closed
    // after it, and no result was dropped.
    void ExpectDelivered(const std::vector<gym::Member>& members) {
        ASSERT_TRUE(RunUntil([&] {
            return std::all_of(members.begin(), members.end(),
                               [&](const gym::Member& member) { return PutsOf(member, true) == 1; });
        })) << ::testing::PrintToString(log_.Lines());
        for (const gym::Member& member : members) {
            EXPECT_EQ(PutsOf(member, false), 1u) << member.FirstName;
        }
        EXPECT_FALSE(log_.Saw("dropped")) << ::testing::PrintToString(log_.Lines());
    }

    std::string secondName_ = "ttyUSB1";
    PseudoTerminal secondPty_;
    MachineLine second_{secondPty_, machine::RunningMainLoop()};
    LogCapture log_;
};

// Anna is listed at the first port's bike; after the replug Cai logs in at
// the second port's bike first: Anna's link stays for her port, and her
// result there reaches the server.
TEST_P(QuadAdapterReplugged, ALoginOnTheSecondPortLeavesTheFirstPortsKeptLink) {
    LogIn();
    ASSERT_NO_FATAL_FAILURE(TheAdapterIsReplugged());
    ASSERT_NO_FATAL_FAILURE(LogsInOnTheSecondPort(cai_));
    ASSERT_NO_FATAL_FAILURE(ExercisesOn(line_, member_));
    ExpectDelivered({member_});
    EXPECT_FALSE(log_.Saw("it served this machine on port " + portName_)) << ::testing::PrintToString(log_.Lines());
}

// Anna listed on the first port, Bo on the second; after the replug Cai logs
// in on the second port first. Each port takes back its own link: both
// listed members' results reach the server.
TEST_P(QuadAdapterReplugged, EachPortTakesBackItsOwnKeptLink) {
    LogIn();
    ASSERT_NO_FATAL_FAILURE(LogsInOnTheSecondPort(bo_));
    ASSERT_NO_FATAL_FAILURE(TheAdapterIsReplugged());
    ASSERT_NO_FATAL_FAILURE(LogsInOnTheSecondPort(cai_));
    ASSERT_NO_FATAL_FAILURE(ExercisesOn(line_, member_));
    ASSERT_NO_FATAL_FAILURE(ExercisesOn(second_, bo_));
    ExpectDelivered({member_, bo_});
    EXPECT_EQ(engine_->KeptLinkCount(), 0u);
}

// Anna is listed at the first port's bike; after the replug a treadmill at
// address 01 on the second port logs in: that address is not Anna's there,
// so the login goes to the server and the treadmill gets its answer (Bo's
// programme has no treadmill exercise: a refusal for his card), and Anna's
// result still reaches the server.
TEST_P(QuadAdapterReplugged, AnotherMachineTypeAtTheAddressOnTheSecondPortIsAnswered) {
    LogIn();
    ASSERT_NO_FATAL_FAILURE(TheAdapterIsReplugged());
    ASSERT_TRUE(second_.Send("$01L20" + MachineCardField(bo_.Card) + "0200\r"));
    const auto answered = [&] {
        for (std::string line : second_.Lines()) {
            std::transform(line.begin(), line.end(), line.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            for (const char* kind : {"$01P20", "$01E20"}) {
                if (line.rfind(kind + MachineCardField(bo_.Card), 0) == 0) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(RunUntil(answered)) << ::testing::PrintToString(second_.Lines())
                                    << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(ServerGot("GET", gym::UserTarget(bo_)));
    EXPECT_FALSE(log_.Saw("login of machine 0201 dropped")) << ::testing::PrintToString(log_.Lines());
    ASSERT_NO_FATAL_FAILURE(ExercisesOn(line_, member_));
    ExpectDelivered({member_});
}

INSTANTIATE_TEST_SUITE_P(LinkedEngine, QuadAdapterReplugged,
                         testing::Values(QuadBack{"SameNames", "back under the same names", "ttyUSB0", "ttyUSB1"},
                                         QuadBack{"NewNames", "back under new names", "ttyUSB4", "ttyUSB5"},
                                         QuadBack{"SwappedNames", "back with the two names swapped", "ttyUSB1",
                                                  "ttyUSB0"}),
                         [](const testing::TestParamInfo<QuadBack>& info) { return std::string(info.param.Name); });

// ------------------------------------------- four ports, one adapter each way ---

// Where one port of a MosChip adapter sits: its name, its USB socket and its
// port_number there (-1: a driver that writes none, so the port's index in
// name order tells it).
struct QuadPlace {
    std::string Name;
    std::string Socket;
    int Number;
};

// Four bikes at address 01, one on each port; the ports before the adapters
// are pulled out, and the same ports (in the same order) after they are back.
struct FourPortsBack {
    const char* Name;
    std::array<QuadPlace, 4> Before;
    std::array<QuadPlace, 4> After;
};

void PrintTo(const FourPortsBack& row, std::ostream* out) { *out << row.Name; }

class FourPortsReplugged : public LoginsAfterAPortGlitch, public testing::WithParamInterface<FourPortsBack> {
protected:
    void SetUp() override {
        LoginsAfterAPortGlitch::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (const gym::Member& member : {bo_, cai_, dan_}) {
            gym::ServeLogin(server_, member, true);
            gym::ServeResultUpload(server_, member);
        }
        for (std::size_t at = 1; at < 4; ++at) {
            others_.push_back(std::make_unique<MachineLine>(ptys_[at - 1], machine::RunningMainLoop()));
            tree_.Plug(Port(GetParam().Before[at]), ptys_[at - 1].SlavePath());
        }
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
        for (std::size_t at = 1; at < 4; ++at) {
            ASSERT_TRUE(Line(at).WaitForLine(machine::kIdentificationRequest, kDeadline));
        }
        ASSERT_EQ(owner_->Ports.size(), 4u);
    }

    FakeAdapter LineAdapter(const std::string&) const override { return Port(GetParam().Before[0]); }
    static FakeAdapter Port(const QuadPlace& place) {
        return FakeAdapter::MosChipQuad(place.Name, place.Socket, place.Number);
    }

    MachineLine& Line(std::size_t at) { return at == 0 ? line_ : *others_[at - 1]; }
    std::string PtyPath(std::size_t at) const { return at == 0 ? pty_.SlavePath() : ptys_[at - 1].SlavePath(); }

    // Every adapter is pulled out (all ports close) and plugged back with
    // the row's names; each port opens again.
    void TheAdaptersAreReplugged() {
        for (const QuadPlace& place : GetParam().Before) {
            tree_.Unplug(place.Name);
        }
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceRemoved, 0));
        ASSERT_TRUE(RunUntil([&] { return owner_->Ports.empty(); }));
        for (std::size_t at = 0; at < 4; ++at) {
            Line(at).Clear();
            tree_.Plug(Port(GetParam().After[at]), PtyPath(at));
        }
        ASSERT_TRUE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, kDeviceArrived, 0));
        for (std::size_t at = 0; at < 4; ++at) {
            ASSERT_TRUE(Line(at).WaitForLine(machine::kIdentificationRequest, kDeadline)) << "port " << at;
        }
        ASSERT_EQ(owner_->Ports.size(), 4u);
    }

    // Each member logs in at the bike of their port and gets their reply.
    void LogInAt(const std::vector<std::size_t>& ports) {
        for (const std::size_t at : ports) {
            ASSERT_TRUE(Line(at).Send(LoginAt01(members_[at])));
            ASSERT_TRUE(WaitForLineStartingOn(Line(at), ReplyStartAt01(members_[at]))) << members_[at].FirstName;
        }
    }

    // Each member's result at their bike, the last port's first, acknowledged.
    void EachExercises() {
        for (std::size_t at = 4; at-- > 0;) {
            ASSERT_TRUE(Line(at).Send(ResultAt01(members_[at])));
            ASSERT_TRUE(WaitForLineStartingOn(Line(at), AckStartAt01(members_[at]))) << members_[at].FirstName;
        }
    }

    std::size_t LinesSaying(const std::string& text) const {
        const auto lines = log_.Lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    // Each member's result reached their own visit activity once, and their
    // visit was closed, with nothing dropped but what `mayGo` names.
    void ExpectEachDeliveredOnce(const std::string& mayGo = "") {
        ASSERT_TRUE(RunUntil([&] {
            return std::all_of(members_.begin(), members_.end(),
                               [&](const gym::Member& member) { return PutsOf(member, true) == 1; });
        })) << ::testing::PrintToString(log_.Lines());
        ProcessMessagesFor(1s);
        for (const gym::Member& member : members_) {
            EXPECT_EQ(PutsOf(member, false), 1u) << member.FirstName;
            EXPECT_EQ(PutsOf(member, true), 1u) << member.FirstName;
        }
        for (const std::string& line : log_.Lines()) {
            const bool allowed = !mayGo.empty() && line.find(mayGo) != std::string::npos;
            EXPECT_TRUE(line.find("dropped") == std::string::npos || allowed) << line;
        }
        EXPECT_EQ(engine_->KeptLinkCount(), 0u);
    }

    // Each port took back its own machine's link, once, and no other.
    void ExpectEachPortTookBackItsOwnLink() const {
        EXPECT_EQ(LinesSaying("the kept server link of machine 0101 is used again"), 4u)
            << ::testing::PrintToString(log_.Lines());
        for (std::size_t at = 0; at < 4; ++at) {
            const std::string& now = GetParam().After[at].Name;
            const std::string& then = GetParam().Before[at].Name;
            const std::string usedAgain = "Port " + now + ": the kept server link of machine 0101 is used again";
            EXPECT_EQ(LinesSaying(usedAgain), 1u) << now << ": " << ::testing::PrintToString(log_.Lines());
            if (now != then) {
                EXPECT_EQ(LinesSaying(usedAgain +
                                      " (0 result(s), 1 listed member(s)), it served this machine on port " + then),
                          1u)
                    << now << " took another port's link: " << ::testing::PrintToString(log_.Lines());
            }
        }
    }

    std::array<PseudoTerminal, 3> ptys_;
    std::vector<std::unique_ptr<MachineLine>> others_;
    const std::vector<gym::Member> members_{member_, bo_, cai_, dan_};
    LogCapture log_;
};

// A member logged in on each port; after the replug the results come in the
// other order, each on the bike its member logged in at.
TEST_P(FourPortsReplugged, EachMembersResultReachesTheirOwnVisitOnce) {
    ASSERT_NO_FATAL_FAILURE(LogInAt({0, 1, 2, 3}));
    ASSERT_NO_FATAL_FAILURE(TheAdaptersAreReplugged());
    ASSERT_EQ(engine_->KeptLinkCount(), 4u);
    ASSERT_NO_FATAL_FAILURE(EachExercises());
    ExpectEachDeliveredOnce();
    ExpectEachPortTookBackItsOwnLink();
}

// Bo's card lookup is still at the (slow) server when the adapters are
// pulled out. After the replug he logs in again at his bike and exercises;
// the others' results come too: every result reaches its own visit once.
TEST_P(FourPortsReplugged, ALoginUnderWayAtTheReplugLeavesEveryResultDeliveredOnce) {
    gym::ServeLogin(server_, bo_, true, 3000ms);
    ASSERT_NO_FATAL_FAILURE(LogInAt({0, 2, 3}));
    ASSERT_TRUE(Line(1).Send(LoginAt01(bo_)));
    ASSERT_TRUE(RunUntil([&] { return ServerGot("GET", gym::UserTarget(bo_)); }));
    ASSERT_NO_FATAL_FAILURE(TheAdaptersAreReplugged());
    // His first lookup ends while his link is kept.
    ASSERT_TRUE(RunUntil([&] { return ServerGot("GET", gym::LastVisitTarget(bo_)) || log_.Saw("card ******8b"); }));
    ProcessMessagesFor(4s);
    gym::ServeLogin(server_, bo_, true);
    ASSERT_NO_FATAL_FAILURE(LogInAt({1}));
    ASSERT_NO_FATAL_FAILURE(EachExercises());
    ExpectEachDeliveredOnce("Login of card ******8b");
}

const char* const kHub = "1-1.3";

// Two quad adapters, a member at the bike on ports 0 and 1 of each, swap USB
// sockets, their names following the adapters. A new member taps first at
// port 0 of each: the login takes the link of that socket and place, which
// lists the other adapter's member. The port-0 members' results then come:
// each reaches the server through the link that lists its member, with
// nothing dropped.
class AdaptersSwapSockets : public FourPortsReplugged {
protected:
    const gym::Member eve_ = MemberAt01(81, "Eve", "99aabbcc", 58);
    const gym::Member fay_ = MemberAt01(82, "Fay", "ddeeff00", 66);
};

TEST_P(AdaptersSwapSockets, EachPortZeroMembersResultReachesTheirVisitAfterANewLoginThere) {
    for (const gym::Member& member : {eve_, fay_}) {
        gym::ServeLogin(server_, member, true);
        gym::ServeResultUpload(server_, member);
    }
    ASSERT_NO_FATAL_FAILURE(LogInAt({0, 1, 2, 3}));
    ASSERT_NO_FATAL_FAILURE(TheAdaptersAreReplugged());
    ASSERT_EQ(engine_->KeptLinkCount(), 4u);
    for (const auto& [at, member] : {std::make_pair(std::size_t{0}, eve_), std::make_pair(std::size_t{2}, fay_)}) {
        ASSERT_TRUE(Line(at).Send(LoginAt01(member)));
        ASSERT_TRUE(WaitForLineStartingOn(Line(at), ReplyStartAt01(member))) << member.FirstName;
    }
    ASSERT_NO_FATAL_FAILURE(EachExercises());
    ExpectEachDeliveredOnce();
}

INSTANTIATE_TEST_SUITE_P(
    LinkedEngine, AdaptersSwapSockets,
    testing::Values(FourPortsBack{
        "NamesFollowTheAdapters",
        {{{"ttyUSB0", kSocket, 0}, {"ttyUSB1", kSocket, 1}, {"ttyUSB2", kHub, 0}, {"ttyUSB3", kHub, 1}}},
        {{{"ttyUSB0", kHub, 0}, {"ttyUSB1", kHub, 1}, {"ttyUSB2", kSocket, 0}, {"ttyUSB3", kSocket, 1}}}}),
    [](const testing::TestParamInfo<FourPortsBack>& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(
    LinkedEngine, FourPortsReplugged,
    testing::Values(
        FourPortsBack{
            "ShiftedNames",
            {{{"ttyUSB0", kSocket, 0}, {"ttyUSB1", kSocket, 1}, {"ttyUSB2", kSocket, 2}, {"ttyUSB3", kSocket, 3}}},
            {{{"ttyUSB4", kSocket, 0}, {"ttyUSB5", kSocket, 1}, {"ttyUSB6", kSocket, 2}, {"ttyUSB7", kSocket, 3}}}},
        FourPortsBack{
            "RotatedNames",
            {{{"ttyUSB0", kSocket, 0}, {"ttyUSB1", kSocket, 1}, {"ttyUSB2", kSocket, 2}, {"ttyUSB3", kSocket, 3}}},
            {{{"ttyUSB1", kSocket, 0}, {"ttyUSB2", kSocket, 1}, {"ttyUSB3", kSocket, 2}, {"ttyUSB0", kSocket, 3}}}},
        FourPortsBack{
            "ShiftedNamesWithoutPortNumbers",
            {{{"ttyUSB0", kSocket, -1}, {"ttyUSB1", kSocket, -1}, {"ttyUSB2", kSocket, -1}, {"ttyUSB3", kSocket, -1}}},
            {{{"ttyUSB4", kSocket, -1}, {"ttyUSB5", kSocket, -1}, {"ttyUSB6", kSocket, -1}, {"ttyUSB7", kSocket, -1}}}},
        FourPortsBack{
            "TwoAdaptersCrossNames",
            {{{"ttyUSB0", kSocket, 0}, {"ttyUSB1", kSocket, 1}, {"ttyUSB2", kHub, 0}, {"ttyUSB3", kHub, 1}}},
            {{{"ttyUSB3", kSocket, 0}, {"ttyUSB2", kSocket, 1}, {"ttyUSB1", kHub, 0}, {"ttyUSB0", kHub, 1}}}}),
    [](const testing::TestParamInfo<FourPortsBack>& info) { return std::string(info.param.Name); });

}  // namespace
