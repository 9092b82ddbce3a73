// The built service program end to end, as a child process: its settings,
// sysfs tree, device folder and trace folder in temporary folders, machines on
// pseudo-terminals, the local HTTPS server as the gym server, and a test
// socket as systemd's notification socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kept_results/KeptRecord.h"
#include "engine/kept_results/ResultSpool.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/ServiceChildTest.h"
#include "tests/support/disk/SmallDisk.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/ForeignPortLock.h"
#include "tests/support/serial/LineTrickle.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;
using Requests = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPassword = "e2e-Secret-pw";

const Requests kStartupRequests{
    {"GET", gym::kEquipmentTarget}, {"GET", gym::kActivitiesTarget}, {"GET", gym::kMachinesTarget}};

class ServiceEndToEnd : public ServiceChildTest {
protected:
    ServiceEndToEnd() : ServiceChildTest(kPassword) {}

    void Start() {
        child_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out");
        ASSERT_TRUE(child_->Started());
        ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    }

    // The start-up chain ran and ended ("Service started" is its last step).
    void WaitForStartup() {
        ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Service started"); }))
            << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
        EXPECT_EQ(gym::LinkRequests(server_), kStartupRequests);
    }

    bool WaitForEvent(const std::string& description) {
        return WaitUntil([&] { return gym::HasEventStartingWith(server_, description); });
    }

    // SIGTERM: STOPPING reported, exit 0, no password anywhere. Returns how
    // long the program took to end after the signal.
    std::chrono::milliseconds StopCleanly() {
        const auto signalled = std::chrono::steady_clock::now();
        child_->Signal(SIGTERM);
        EXPECT_TRUE(notify_.WaitForLine("STOPPING=1")) << child_->Err();
        ExitStatus status;
        EXPECT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 0) << child_->Err();
        const std::string err = child_->Err();
        EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
        EXPECT_EQ(err.find("not delivered"), std::string::npos) << err;
        // The watchdog is the last resort, never the way out.
        EXPECT_EQ(err.find("took longer than"), std::string::npos) << err;
        for (const RecordedRequest& request : server_.Requests()) {
            EXPECT_EQ(request.Body.find(kPassword), std::string::npos) << request.Body;
        }
        return took;
    }

    // `kills` times: the program started with the bike plugged in, the
    // member's result acknowledged (after her login in that run when
    // `login`, else with no link listing her), and a SIGKILL a random moment
    // soon after.
    void KilledSoonAfterResults(std::size_t kills, bool login,
                                const std::function<void(const gym::Member&)>& served = {}) {
        const machine::BikeExchange& anna = machine::kAnnaProtocol2;
        std::mt19937 random(std::random_device{}());
        for (std::size_t kill = 0; kill < kills; ++kill) {
            if (login) {
                // An exercise of her own each time: the one before was
                // taken, and is not handed out again.
                gym::Member round;
                round.VisitActivityId += static_cast<int>(kill);
                gym::ServeLogin(server_, round, true);
                // Her visit holds the exercises of the runs before too: a
                // result a kill left before its upload was on disk is looked
                // up again, and takes the first of them still to do.
                std::vector<int> exercises;
                for (std::size_t before = 0; before <= kill; ++before) {
                    exercises.push_back(gym::Member{}.VisitActivityId + static_cast<int>(before));
                }
                server_.SetAnswer("GET", gym::LastVisitTarget(round),
                                  {200, "[" + gym::VisitWithBikeExercises(round, exercises) + "]"});
                gym::ServeResultUpload(server_, round);
                if (served) {
                    served(round);
                }
            }
            PseudoTerminal pty;
            MachineLine line(pty, machine::Polling());
            // What the earlier kills left may be sent during this start-up.
            tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
            Start();
            ASSERT_TRUE(WaitForEvent("Service started")) << child_->Err();
            ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
            if (login) {
                ASSERT_TRUE(line.Send(anna.Login));
                ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
            }
            // Each a result of its own: the same bytes would be the machine's copy.
            ASSERT_TRUE(line.Send(machine::WithAveragePulse(anna.Result, 120 + static_cast<int>(kill))));
            ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline)) << child_->Err();
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 60));
            child_->Signal(SIGKILL);
            ExitStatus status;
            ASSERT_TRUE(child_->WaitForExit(status));
            tree_.Unplug("ttyUSB0");
        }
    }

    // Plugs a machine in, starts the program and waits until the start-up has
    // ended and the port asks the machine who it is.
    void StartWithMachine(MachineLine& line, PseudoTerminal& pty) {
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
        Start();
        WaitForStartup();
        ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    }

    // The same, and the member logs in on the machine.
    void StartWithMemberLoggedIn(MachineLine& line, PseudoTerminal& pty) {
        const machine::BikeExchange& anna = machine::kAnnaProtocol2;
        StartWithMachine(line, pty);
        ASSERT_TRUE(line.Send(anna.Login));
        ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
    }

    // The member's result is acknowledged at the machine and the server
    // refuses it for now (503); `beforeResult` runs just before it is sent.
    void AResultTheServerRefuses(const gym::Member& member, MachineLine& line, PseudoTerminal& pty,
                                 const std::function<void()>& beforeResult = {}) {
        const machine::BikeExchange& anna = machine::kAnnaProtocol2;
        gym::ServeLogin(server_, member, true);
        gym::ServeResultUpload(server_, member);
        server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(503, R"({"detail":"down"})"));
        StartWithMemberLoggedIn(line, pty);
        if (beforeResult) {
            beforeResult();
        }
        ASSERT_TRUE(line.Send(anna.Result));
        ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline));
    }

    // The server is back, the machine gone: the next start sends what was
    // kept, and the visit is closed after it.
    void TheNextStartSendsWhatWasKept(const gym::Member& member) {
        tree_.Unplug("ttyUSB0");
        gym::ServeResultUpload(server_, member);
        server_.ClearRequests();
        Start();
        ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
            << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
        ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; })) << child_->Err();
    }

    std::unique_ptr<ChildProcess> child_;
};

TEST_F(ServiceEndToEnd, ReportsReadyRunsTheStartupChainOpensThePortAndStopsOnSigterm) {
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMachine(line, pty);
    EXPECT_FALSE(gym::HasEventStartingWith(server_, "No ports found!"));
    // Every request carries the account of the settings file.
    for (const RecordedRequest& request : server_.Requests()) {
        EXPECT_FALSE(request.Header("Authorization").empty()) << request.Target;
    }
    StopCleanly();
}

TEST_F(ServiceEndToEnd, AnswersACardLoginOnTheLineAndUploadsTheResult) {
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    gym::ServeLogin(server_, member, false);
    gym::ServeNewVisits(server_, {member});
    gym::ServeResultUpload(server_, member);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMachine(line, pty);
    ASSERT_TRUE(line.Send(anna.IdentificationReply));
    server_.ClearRequests();
    line.Clear();

    ASSERT_TRUE(line.Send(anna.Login));
    ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline))
        << ::testing::PrintToString(line.Lines()) << child_->Err();
    EXPECT_EQ(gym::LinkRequests(server_),
              (Requests{{"GET", gym::UserTarget(member)},
                        {"GET", gym::TrainingsTarget(member)},
                        {"GET", gym::LastVisitTarget(member)},
                        {"POST", gym::kVisitsTarget}}));

    server_.ClearRequests();
    line.Clear();
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline)) << child_->Err();
    const Requests upload{{"PUT", gym::ActivityTarget(member)}, {"PUT", gym::VisitTarget(member)}};
    ASSERT_TRUE(WaitUntil([&] { return gym::LinkRequests(server_) == upload; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    const auto results = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find(R"("status":"F")"), std::string::npos) << results[0];
    ASSERT_TRUE(WaitForEvent("Exercise ended! ")) << ::testing::PrintToString(gym::EventDescriptions(server_));
    StopCleanly();
}

TEST_F(ServiceEndToEnd, FollowsPortsPluggedInAndPulledOutWhileRunning) {
    PseudoTerminal first;
    PseudoTerminal second;
    MachineLine firstLine(first, machine::Polling());
    MachineLine secondLine(second, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), first.SlavePath());
    Start();
    WaitForStartup();
    ASSERT_TRUE(firstLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();

    tree_.Plug(FakeAdapter::Pl2303("ttyUSB1"), second.SlavePath());
    ASSERT_TRUE(secondLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitForEvent("Re-Opening port ttyUSB1")) << ::testing::PrintToString(gym::EventDescriptions(server_));

    // One of two pulled out: only its controller goes.
    tree_.Unplug("ttyUSB1");
    ASSERT_TRUE(WaitForEvent("Disconnecting port: ttyUSB1"))
        << ::testing::PrintToString(gym::EventDescriptions(server_));
    // The last one pulled out: every controller goes.
    tree_.Unplug("ttyUSB0");
    ASSERT_TRUE(WaitForEvent("Deleting port index 0")) << ::testing::PrintToString(gym::EventDescriptions(server_));

    // Plugged in again, the port is opened afresh: the old one was closed.
    firstLine.Clear();
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), first.SlavePath());
    ASSERT_TRUE(firstLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitForEvent("Re-Opening port ttyUSB0")) << ::testing::PrintToString(gym::EventDescriptions(server_));
    EXPECT_FALSE(gym::HasEventStartingWith(server_, "Disconnecting port: ttyUSB0"));
    StopCleanly();
}

TEST_F(ServiceEndToEnd, WithoutAPortTheStartupSaysSoAndAnArrivalOpensIt) {
    Start();
    WaitForStartup();
    ASSERT_TRUE(WaitForEvent("No ports found!"));
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    StopCleanly();
}

// A stop while a result is on its way to the server: the upload, the visit's
// close and the exercise's event still go out before the program ends.
TEST_F(ServiceEndToEnd, AStopLetsAResultUnderWayReachTheServer) {
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    // The server takes its time with the result.
    server_.SetAnswer("PUT", gym::ActivityTarget(member),
                      CannedAnswer(200, R"({"id":)" + std::to_string(member.VisitActivityId) + "}")
                          .After(std::chrono::milliseconds(1500)));
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMemberLoggedIn(line, pty);
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }));

    StopCleanly();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size(), 1u) << child_->Err();
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Exercise ended! "))
        << ::testing::PrintToString(gym::EventDescriptions(server_));
}

// The server failed the result twice and is back; the stop comes 1 s into
// the 10 s pause before the third try: the result is tried at once and
// reaches the server, and the program ends long before its watchdog.
TEST_F(ServiceEndToEnd, AStopTriesAResultInItsRetryPauseAtOnce) {
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    const std::string taken = R"({"id":)" + std::to_string(member.VisitActivityId) + "}";
    server_.SetAnswers("PUT", gym::ActivityTarget(member),
                       {CannedAnswer(500, R"({"detail":"down"})"), CannedAnswer(500, R"({"detail":"down"})"),
                        CannedAnswer(200, taken)});
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMemberLoggedIn(line, pty);
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline));
    // The first try and the retry 5 s later both fail.
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size() == 2; }))
        << child_->Err();
    std::this_thread::sleep_for(1s);

    const auto took = StopCleanly();
    EXPECT_LT(took, 4s) << child_->Err();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), 3u) << child_->Err();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size(), 1u) << child_->Err();
    EXPECT_EQ(KeptCount(), 0u) << "a result taken during the stop is sent again by the next start";
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Exercise ended! "))
        << ::testing::PrintToString(gym::EventDescriptions(server_));
}

// The server refuses the result (503) and the program ends: a stop, or a
// kill with no warning. The result is on disk; the next start sends it, with
// its body, exactly once, and the server then has the visit closed too.
class KeptAcrossAnEnd : public ServiceEndToEnd, public testing::WithParamInterface<int> {};

TEST_P(KeptAcrossAnEnd, AResultTheServerRefusedIsSentOnceByTheNextStart) {
    const gym::Member member;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    ASSERT_NO_FATAL_FAILURE(AResultTheServerRefuses(member, line, pty));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 1; })) << child_->Err();
    const std::string body = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).front();

    if (GetParam() == SIGTERM) {
        // The stop tries once more and waits out no retry pause.
        EXPECT_LT(StopCleanly(), 3s) << child_->Err();
        EXPECT_NE(child_->Err().find("kept on disk for the next start"), std::string::npos) << child_->Err();
    } else {
        child_->Signal(SIGKILL);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status));
    }
    EXPECT_EQ(KeptCount(), 1u);
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).empty());

    ASSERT_NO_FATAL_FAILURE(TheNextStartSendsWhatWasKept(member));
    WaitForEventsToSettle();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)), std::vector<std::string>{body});
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size(), 1u);
    StopCleanly();
}

INSTANTIATE_TEST_SUITE_P(Signals, KeptAcrossAnEnd, testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Stop" : "Kill"); });

// Killed at a random moment soon after a result was acknowledged, again and
// again: each result acknowledged a little before the kill reaches the
// server (by the killed program or by the next start), and nothing is left
// behind under a temporary name or set aside.
TEST_F(ServiceEndToEnd, ResultsAcknowledgedBeforeKillsAtRandomMomentsAllReachTheServer) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    // The server is slow to answer, so kills fall before, during and after
    // the exchange.
    constexpr std::size_t kKills = 3;
    // Her exercise of each run (KilledSoonAfterResults).
    std::vector<gym::Member> rounds(kKills, member);
    for (std::size_t kill = 0; kill < kKills; ++kill) {
        rounds[kill].VisitActivityId += static_cast<int>(kill);
    }
    const auto activityPuts = [&] {
        std::size_t puts = 0;
        for (const gym::Member& round : rounds) {
            puts += gym::BodiesOf(server_, "PUT", gym::ActivityTarget(round)).size();
        }
        return puts;
    };
    ASSERT_NO_FATAL_FAILURE(KilledSoonAfterResults(kKills, true, [&](const gym::Member& round) {
        server_.SetAnswer("PUT", gym::ActivityTarget(round), CannedAnswer(200, "{}").After(30ms));
    }));
    Start();
    ASSERT_TRUE(WaitUntil([&] {
        return KeptCount() == 0 && activityPuts() >= kKills;
    })) << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    WaitForEventsToSettle();
    EXPECT_EQ(KeptCount(".tmp"), 0u);
    EXPECT_EQ(KeptCount(".damaged"), 0u);
    // A result is put again only when its kill fell after the server's
    // answer, before its record went: at most once per kill.
    EXPECT_LE(activityPuts(), 2 * kKills);
    StopCleanly();
}

// The server takes the result (it got the PUT) and the program is killed
// before it hears so, its record still on disk; the machine missed the
// acknowledgement and sends the very same result to the next start. Her
// visit holds a second ride at a bike: the copy is acknowledged again and
// taken nowhere, the kept record goes once more to her first ride only, and
// the visit stays open for the second.
TEST_F(ServiceEndToEnd, AResultSentAgainAfterAKillBeforeItsRecordWentIsNotTakenTwice) {
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    constexpr int kSecondRide = 6003;
    const std::string secondRide = "mach-api/visits_activities/" + std::to_string(kSecondRide) + "/";
    gym::ServeLogin(server_, member, true);
    server_.SetAnswer("GET", gym::LastVisitTarget(member),
                      {200, "[" + gym::VisitWithBikeExercises(member, {member.VisitActivityId, kSecondRide}) + "]"});
    gym::ServeResultUpload(server_, member);
    server_.SetAnswer("PUT", secondRide, {200, R"({"id":6003})"});
    const std::string taken = R"({"id":)" + std::to_string(member.VisitActivityId) + "}";
    server_.SetAnswers("PUT", gym::ActivityTarget(member),
                       {CannedAnswer(200, taken).After(5s), CannedAnswer(200, taken)});
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMemberLoggedIn(line, pty);
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline));
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size() == 1; }))
        << child_->Err();
    // Its record is on disk (the spool writes on its own thread) while the
    // server's answer is on its way.
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 1; }, 4s)) << child_->Err();
    child_->Signal(SIGKILL);
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status));
    ASSERT_EQ(KeptCount(), 1u) << "the record went before the server's answer came";

    line.Clear();
    Start();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline)) << "the copy was not acknowledged again\n" << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; })) << child_->Err();
    WaitForEventsToSettle();
    EXPECT_NE(child_->Err().find("Result of card ******4d at machine 0101 (port ttyUSB0): the machine sent it again"), std::string::npos)
        << child_->Err();
    const std::vector<std::string> first = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
    ASSERT_EQ(first.size(), 2u) << "the kept record once more, and no copy: "
                                << ::testing::PrintToString(gym::LinkRequests(server_));
    // The same result both times (the kill may leave its frame, looked up
    // again, or its upload: the stamps of the exercise may differ).
    EXPECT_EQ(nlohmann::json::parse(first[0], nullptr, false)["results"],
              nlohmann::json::parse(first[1], nullptr, false)["results"])
        << first[0] << "\n" << first[1];
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", secondRide).empty())
        << "the copy went on her second ride: " << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_TRUE(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).empty()) << "her visit was closed";
    StopCleanly();
}

// The service was started again while the member rode (the machine keeps
// the reply it had): no link lists her, and her result waits for the server
// to name her. Killed at a random moment soon after its acknowledgement,
// while the lookup is on its way: the result reaches her exercise, by the
// killed program or by the next start, and nothing is left behind.
TEST_F(ServiceEndToEnd, ResultsWaitingForTheirMemberAtKillsAllReachTheServer) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    // The lookup is slow, so kills fall before, during and after it.
    server_.SetAnswer("GET", gym::UserTarget(member),
                      CannedAnswer(200, "[" + gym::MemberObject(member) + "]").After(30ms));
    const auto activityPuts = [&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(); };
    ASSERT_NO_FATAL_FAILURE(KilledSoonAfterResults(3, false));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0 && activityPuts() >= 1; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    WaitForEventsToSettle();
    EXPECT_EQ(KeptCount(".tmp"), 0u);
    EXPECT_EQ(KeptCount(".damaged"), 0u);
    // Every result went to her exercise, none elsewhere, and none was
    // dropped but with a line saying why.
    for (const auto& request : gym::LinkRequests(server_)) {
        if (request.first == "PUT") {
            EXPECT_TRUE(request.second == gym::ActivityTarget(member) || request.second == gym::VisitTarget(member))
                << request.second;
        }
    }
    EXPECT_EQ(child_->Err().find("lost"), std::string::npos) << child_->Err();
    StopCleanly();
}

// The server is out when a result comes that no link's member holds (the
// service was started again while she rode), so it waits for its member's
// lookup; the service is stopped and started again with the server back, and
// the result reaches her exercise. Every line of both runs names the card by
// its last two characters only, also when the kept record was written by an
// older program with the whole card in its text.
class WaitingResultAcrossARestart : public ServiceEndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(WaitingResultAcrossARestart, NoLineShowsTheWholeCard) {
    const bool olderRecord = GetParam();
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    server_.SetAnswer("GET", gym::UserTarget(member), {503, R"({"detail":"down"})"});
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    ASSERT_NO_FATAL_FAILURE(StartWithMachine(line, pty));
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 1 && !gym::BodiesOf(server_, "GET", gym::UserTarget(member)).empty(); }))
        << child_->Err();
    StopCleanly();
    std::string output = child_->Err() + child_->Out();
    EXPECT_NE(output.find("kept on disk for the next start"), std::string::npos) << output;

    if (olderRecord) {
        // As a program that wrote the whole card into the result's text left it.
        std::vector<fs::path> records;
        for (const auto& entry : fs::directory_iterator(KeptFolder())) {
            if (entry.path().extension() == ".result")
                records.push_back(entry.path());
        }
        ASSERT_EQ(records.size(), 1u);
        std::string why;
        std::optional<UploadStep> step = DecodeUploadRecord(ReadFile(records[0]), why);
        ASSERT_TRUE(step) << why;
        step->What = "card " + member.Card + " at machine 0101 (port ttyUSB0), its member to be named by the server";
        WriteFile(records[0], EncodeUploadRecord(*step));
    }

    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; })) << child_->Err();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), 1u);
    StopCleanly();
    output += child_->Err() + child_->Out();
    EXPECT_NE(output.find("kept from an earlier run"), std::string::npos) << output;

    // The card as the server keeps it and in the frame's byte order, in any case.
    std::string machineOrder;
    for (std::size_t at = member.Card.size(); at >= 2; at -= 2)
        machineOrder += member.Card.substr(at - 2, 2);
    std::istringstream lines(output);
    std::size_t scanned = 0;
    for (std::string text; std::getline(lines, text); ++scanned) {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find(member.Card), std::string::npos) << text;
        EXPECT_EQ(lower.find(machineOrder), std::string::npos) << text;
    }
    EXPECT_GT(scanned, 0u);
}

INSTANTIATE_TEST_SUITE_P(Records, WaitingResultAcrossARestart, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WrittenByAnOlderProgram" : "OfThisProgram"); });

// The disk is full when the result is acknowledged and the server refuses
// it; the disk frees while the program runs and the result is written then.
// The stop says it is kept, and the next start, with the server back, sends
// it. (The kept results' folder is a small tmpfs: root only.)
TEST_F(ServiceEndToEnd, AResultAcknowledgedWhileTheDiskIsFullIsWrittenOnceItFreesAndTakenAfterARestart) {
    SmallDisk disk(KeptFolder());
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.Why();
    }
    const gym::Member member;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    ASSERT_NO_FATAL_FAILURE(AResultTheServerRefuses(member, line, pty, [&] { disk.Fill(); }));
    ASSERT_TRUE(WaitUntil([&] { return child_->Err().find("not kept on disk yet") != std::string::npos; }))
        << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }));
    EXPECT_EQ(KeptCount(), 0u);

    disk.Free();
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 1; })) << child_->Err();
    StopCleanly();
    EXPECT_NE(child_->Err().find("kept on disk for the next start"), std::string::npos) << child_->Err();
    EXPECT_EQ(child_->Err().find("lost at exit"), std::string::npos) << child_->Err();

    ASSERT_NO_FATAL_FAILURE(TheNextStartSendsWhatWasKept(member));
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), 1u);
    StopCleanly();
}

// A record written by an ended program: one cut short by a power cut, one
// whole. The whole one is sent; the cut one is set aside with one line.
TEST_F(ServiceEndToEnd, ACutRecordIsSetAsideAndTheOthersAreSent) {
    const gym::Member member;
    gym::ServeResultUpload(server_, member);
    const UploadStep step = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","kept":true})");
    fs::create_directories(KeptFolder());
    WriteFile(KeptFolder() / "4242-ended-1.result", EncodeUploadRecord(step));
    const std::string whole = EncodeUploadRecord(step);
    WriteFile(KeptFolder() / "4242-ended-2.result", whole.substr(0, whole.size() - 20));

    Start();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
        << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; })) << child_->Err();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)), std::vector<std::string>{step.ActivityBody});
    EXPECT_EQ(KeptCount(".damaged"), 1u);
    StopCleanly();
    const std::string err = child_->Err();
    const std::size_t first = err.find("cannot be read");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be read", first + 1), std::string::npos) << err;
}

// Two programs start side by side on a folder an ended program left a
// result in: it is sent once.
TEST_F(ServiceEndToEnd, TwoProgramsSideBySideSendAKeptResultOnce) {
    const gym::Member member;
    gym::ServeResultUpload(server_, member);
    const UploadStep step = EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F"})");
    fs::create_directories(KeptFolder());
    WriteFile(KeptFolder() / "4242-ended-1.result", EncodeUploadRecord(step));
    WriteFile(KeptFolder() / "4242-ended.lock", "");
    fs::create_directories(Root() / "out2");

    Start();
    ChildProcess other(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out2");
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }))
        << child_->Err() << other.Err();
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), 1u);
    other.Signal(SIGTERM);
    ExitStatus status;
    EXPECT_TRUE(other.WaitForExit(status));
    StopCleanly();
}

// Another program (the test holds its lock) kept an older result of the
// member's visit activity that the server refused; the member's newer one is
// taken through this program, the visit closed after it. When the other
// program ends, its older result is taken over and dropped: the server ends
// with the newer one, and the visit update comes last.
TEST_F(ServiceEndToEnd, AnOlderResultTakenOverFromAnotherProgramIsNotSentAfterTheNewerOne) {
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    const UploadStep older =
        EndedProgramsStep(member.VisitActivityId, member.VisitId, R"({"status":"F","older":true})");
    fs::create_directories(KeptFolder());
    fs::permissions(KeptFolder(), fs::perms::owner_all, fs::perm_options::replace);
    WriteFile(KeptFolder() / "4242-other-1.result", EncodeUploadRecord(older));
    const int otherLock =
        ::open((KeptFolder() / "4242-other.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(otherLock, 0);
    ASSERT_EQ(::flock(otherLock, LOCK_EX), 0);

    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMemberLoggedIn(line, pty);
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline));
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << child_->Err();
    const std::vector<std::string> newer = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
    ASSERT_EQ(newer.size(), 1u);

    ::close(otherLock);  // the other program ends
    ASSERT_TRUE(WaitUntil([&] { return KeptCount() == 0; })) << child_->Err();
    EXPECT_TRUE(WaitUntil([&] {
        return child_->Err().find("dropped: a newer result of the same visit activity was taken already") !=
               std::string::npos;
    })) << child_->Err();
    WaitForEventsToSettle();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)), newer)
        << ::testing::PrintToString(gym::LinkRequests(server_));
    const Requests requests = gym::LinkRequests(server_);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), std::make_pair(std::string("PUT"), gym::VisitTarget(member)));
    StopCleanly();
}

// Nothing left to deliver: the stop is quick.
TEST_F(ServiceEndToEnd, AStopWithNothingToDeliverEndsWithinASecond) {
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMachine(line, pty);
    WaitForEventsToSettle();
    EXPECT_LT(StopCleanly(), 1s) << child_->Err();
}

// A machine line that never falls silent does not hold the stop up: the
// service ends within its stop limit.
class StopOnABusyLine : public ServiceEndToEnd, public testing::WithParamInterface<std::string> {};

TEST_P(StopOnABusyLine, EndsWithinTheStopLimit) {
    constexpr auto kStopLimit = 5s;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMachine(line, pty);
    LineTrickle trickle(pty.MasterFd(), GetParam());
    ASSERT_TRUE(WaitUntil([&] { return trickle.Written() >= 8; }));
    EXPECT_LT(StopCleanly(), kStopLimit) << child_->Err();
}

INSTANTIATE_TEST_SUITE_P(Lines, StopOnABusyLine, TrickleLines(), TrickleLineName);

// A port another program holds when the service starts (a window not yet
// closed) is tried again until free, then opened with its usual lines.
TEST_F(ServiceEndToEnd, APortHeldAtTheStartIsOpenedOnceFree) {
    constexpr auto kHeldFor = 6s;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    auto other = std::make_unique<ForeignPortLock>(pty.SlavePath());
    ASSERT_TRUE(other->Held());
    const auto started = std::chrono::steady_clock::now();
    Start();
    WaitForStartup();
    ASSERT_TRUE(WaitUntil([&] { return child_->Err().find("Port ttyUSB0 is held by another program") != std::string::npos; }))
        << child_->Err();
    std::this_thread::sleep_until(started + kHeldFor);
    EXPECT_EQ(line.Count(machine::kIdentificationRequest), 0u) << "the port opened while held";
    other.reset();
    EXPECT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    StopCleanly();
}

// A port another program holds, tried again on the service's back-off; its
// adapter is out for a moment (shorter than the half second a removal is
// held before it is handed on) just as one of those tries comes, which finds
// no device. Once the other program lets the port go, the service opens it:
// the controller that found no device went at the adapter's removal, and its
// return opened the port afresh.
TEST_F(ServiceEndToEnd, AHeldPortTriedWhileItsAdapterIsOutIsOpenedOnceFree) {
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling(1ms));
    FakeAdapter adapter = FakeAdapter::Ftdi("ttyUSB0");
    adapter.UsbSocket = "1-4";
    tree_.Plug(adapter, pty.SlavePath());
    auto other = std::make_unique<ForeignPortLock>(pty.SlavePath());
    ASSERT_TRUE(other->Held());
    Start();
    const std::string held = "Port ttyUSB0 is held by another program";
    const auto heldLines = [&] {
        const std::string err = child_->Err();
        std::size_t lines = 0;
        for (std::size_t at = err.find(held); at != std::string::npos; at = err.find(held, at + 1)) ++lines;
        return lines;
    };
    ASSERT_TRUE(WaitUntil([&] { return heldLines() == 1; })) << child_->Err();
    // The tries come 1 s, 2 s, 4 s ... after each other: the adapter is
    // pulled a moment before one, and back within the half second.
    bool triedWhileOut = false;
    std::chrono::milliseconds pause{1000};
    for (int attempt = 0; attempt < 3 && !triedWhileOut; ++attempt, pause *= 2) {
        const std::size_t before = heldLines();
        const auto lastTry = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(lastTry + pause - 150ms);
        tree_.Unplug("ttyUSB0");
        triedWhileOut = machine::Polling(1ms)(
            [&] { return child_->Err().find("Port ttyUSB0 cannot be opened: error 2") != std::string::npos; }, 400ms);
        tree_.Plug(adapter, pty.SlavePath());
        if (!triedWhileOut) {
            ASSERT_TRUE(WaitUntil([&] { return heldLines() > before; })) << child_->Err();
        }
    }
    if (!triedWhileOut) GTEST_SKIP() << "no try of the port came while its adapter was out";
    std::this_thread::sleep_for(1s);
    line.Clear();
    other.reset();
    EXPECT_TRUE(line.WaitForLine(machine::kIdentificationRequest, 75s)) << "the port was never opened\n" << child_->Err();
    StopCleanly();
}

// Events still queued at the stop go out at once, not 500 ms apart.
TEST_F(ServiceEndToEnd, AStopSendsTheQueuedEventsWithoutTheirPauses) {
    // Every frame read from the line becomes an event.
    const fs::path settings = SettingsFileIn(Root() / "docs");
    WriteFile(settings, ReadFile(settings) + "SendLogs=1\n");
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMachine(line, pty);
    constexpr std::size_t kFrames = 12;
    for (std::size_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(line.Send(machine::kAnnaProtocol2.IdentificationReply));
    }
    const auto dataIn = [&] {
        std::size_t count = 0;
        for (const std::string& description : gym::EventDescriptions(server_)) {
            count += description.rfind("Data in:", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return dataIn() > 0; })) << child_->Err();

    // Paced 500 ms apart, the events left would outlast the stop's limit.
    const auto took = StopCleanly();
    EXPECT_LT(took, 3s) << child_->Err();
    EXPECT_EQ(dataIn(), kFrames) << ::testing::PrintToString(gym::EventDescriptions(server_));
    EXPECT_EQ(child_->Err().find("equipment event(s) not sent"), std::string::npos) << child_->Err();
}

// An event server that hangs: the running post is cut off in time for the
// stop's 5 s limit and the program says how many events were not sent; no
// watchdog.
TEST_F(ServiceEndToEnd, AStopWhileTheEventServerHangsEndsAtTheLimitAndCountsWhatWasNotSent) {
    server_.SetAnswer("POST", gym::kEventsTarget, CannedAnswer(201, R"({"id":1})").After(std::chrono::minutes(5)));
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "POST", gym::kEventsTarget).empty(); }));

    const auto took = StopCleanly();
    EXPECT_LT(took, 5s) << child_->Err();
    EXPECT_NE(child_->Err().find("equipment event(s) not sent"), std::string::npos) << child_->Err();
}

// A server that never answers does not hold the stop up.
TEST_F(ServiceEndToEnd, AStopWhileTheServerHangsStillEndsWithExitZero) {
    server_.SetAnswer("GET", gym::kEquipmentTarget, CannedAnswer(200, "[]").After(std::chrono::minutes(5)));
    Start();
    ASSERT_TRUE(server_.WaitForRequests(1, Deadline));
    child_->Signal(SIGTERM);
    EXPECT_TRUE(notify_.WaitForLine("STOPPING=1")) << child_->Err();
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status)) << "the stop hung";
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 0) << child_->Err();
}

// A server that takes every connection and answers nothing more: the
// results an ended program left hang in their links, the start's event in
// the event sender. The stop ends within its 5 s limit all the same (the
// waits end a second before it, then everything still running is aborted at
// once), and the results stay on disk for the next start.
TEST_F(ServiceEndToEnd, AStopWhileTheServerHangsEndsWithinItsLimit) {
    constexpr int kResults = 4;
    const gym::Member member;
    const auto never = CannedAnswer(200, "{}").After(std::chrono::minutes(5));
    server_.SetAnswer("POST", gym::kEventsTarget, never);
    fs::create_directories(KeptFolder());
    for (int i = 0; i < kResults; ++i) {
        gym::Member other = member;
        other.VisitActivityId = member.VisitActivityId + i;
        server_.SetAnswer("PUT", gym::ActivityTarget(other), never);
        UploadStep step = EndedProgramsStep(other.VisitActivityId, other.VisitId, R"({"status":"F"})");
        step.Port = "ttyUSB" + std::to_string(i);
        WriteFile(KeptFolder() / ("4242-ended-" + std::to_string(i) + ".result"), EncodeUploadRecord(step));
    }

    Start();
    const auto hanging = [&] {
        std::size_t puts = 0;
        for (const auto& [method, target] : gym::LinkRequests(server_)) {
            puts += method == "PUT" ? 1 : 0;
        }
        return puts == kResults && !gym::BodiesOf(server_, "POST", gym::kEventsTarget).empty();
    };
    ASSERT_TRUE(WaitUntil(hanging)) << ::testing::PrintToString(gym::LinkRequests(server_)) << child_->Err();

    const auto took = StopCleanly();
    EXPECT_LT(took, 5s) << child_->Err();
    EXPECT_EQ(KeptCount(), static_cast<std::size_t>(kResults)) << child_->Err();
}

// The soft limit of open descriptors, as /proc shows it for a process.
std::pair<std::string, std::string> OpenFilesLimitsOf(pid_t pid) {
    const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
    const std::size_t line = limits.find("Max open files");
    if (line == std::string::npos) {
        return {};
    }
    std::istringstream fields(limits.substr(line + std::string("Max open files").size()));
    std::pair<std::string, std::string> softAndHard;
    fields >> softAndHard.first >> softAndHard.second;
    return softAndHard;
}

// Started under a low soft limit (systemd's default 1024, here lower): the
// program raises it to the hard limit, as its links need far more.
TEST_F(ServiceEndToEnd, TheProgramRaisesItsOpenFilesLimitToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max <= 256) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Start();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    const auto [soft, hard] = OpenFilesLimitsOf(child_->Pid());
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, "256");
    StopCleanly();
}

}  // namespace
