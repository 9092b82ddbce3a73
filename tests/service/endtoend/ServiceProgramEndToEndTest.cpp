// The built service program end to end, as a child process: its settings,
// sysfs tree, device folder and trace folder in temporary folders, machines on
// pseudo-terminals, the local HTTPS server as the gym server, and a test
// socket as systemd's notification socket.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/service/ServiceTestSupport.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;
using Requests = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPassword = "e2e-Secret-pw";

const Requests kStartupRequests{
    {"GET", gym::kEquipmentTarget}, {"GET", gym::kActivitiesTarget}, {"GET", gym::kMachinesTarget}};

class ServiceEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"trace", "docs", "out"}) {
            fs::create_directories(Root() / folder);
        }
        WriteServerSettings(Root() / "docs", server_.Address(), kPassword, LocalHttpsServer::CaFile());
        env_ = {
            {"PATH", "/usr/bin:/bin"},
            {"KELVO_TRACE_FOLDER", (Root() / "trace").string()},
            {"KELVO_COMMON_DOCUMENTS", (Root() / "docs").string()},
            {"KELVO_DEV_ROOT", tree_.DevRoot()},
            {"KELVO_SYSFS_ROOT", tree_.SysfsRoot()},
            {"NOTIFY_SOCKET", notify_.Address()},
        };
        PassTestEnvironment(env_);
        gym::ServeStartup(server_);
    }

    const fs::path& Root() const { return temp_.Path(); }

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

    // Every event the program made so far has reached the server: the count
    // stays the same for a while.
    void WaitForEventsToSettle() {
        std::size_t seen = gym::EventDescriptions(server_).size();
        for (int quiet = 0; quiet < 15;) {
            std::this_thread::sleep_for(200ms);
            const std::size_t now = gym::EventDescriptions(server_).size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }

    TempFolder temp_;
    NotifySocket notify_{temp_.Path()};
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::map<std::string, std::string> env_;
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
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Exercise ended! "))
        << ::testing::PrintToString(gym::EventDescriptions(server_));
}

// Nothing left to deliver: the stop is quick.
TEST_F(ServiceEndToEnd, AStopWithNothingToDeliverEndsWithinASecond) {
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    StartWithMachine(line, pty);
    WaitForEventsToSettle();
    EXPECT_LT(StopCleanly(), 1s) << child_->Err();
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

// An event server that hangs: at the limit the running post is cut off and
// the program says how many events were not sent; no watchdog.
TEST_F(ServiceEndToEnd, AStopWhileTheEventServerHangsEndsAtTheLimitAndCountsWhatWasNotSent) {
    server_.SetAnswer("POST", gym::kEventsTarget, CannedAnswer(201, R"({"id":1})").After(std::chrono::minutes(5)));
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "POST", gym::kEventsTarget).empty(); }));

    const auto took = StopCleanly();
    EXPECT_LT(took, 7500ms) << child_->Err();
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

}  // namespace
