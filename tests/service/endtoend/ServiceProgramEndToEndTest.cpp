// The built service program end to end, as a child process: its settings,
// sysfs tree, device folder and trace folder in temporary folders, machines on
// pseudo-terminals, the local HTTPS server as the gym server, and a test
// socket as systemd's notification socket.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
        const fs::path settings = Root() / "docs" / "KELVO" / "KELVO QUINTAR Interface Software Settings";
        fs::create_directories(settings);
        WriteFile(settings / "Settings.ini", "[Settings]\nAddress=" + server_.Address() +
                                                 "\nAuthUsername=gym\nAuthPassword=" + kPassword +
                                                 "\nGreeting=Hi\nCaCertificateFile=" + LocalHttpsServer::CaFile() +
                                                 "\n");
        env_ = {
            {"PATH", "/usr/bin:/bin"},
            {"KELVO_TRACE_FOLDER", (Root() / "trace").string()},
            {"KELVO_COMMON_DOCUMENTS", (Root() / "docs").string()},
            {"KELVO_DEV_ROOT", tree_.DevRoot()},
            {"KELVO_SYSFS_ROOT", tree_.SysfsRoot()},
            {"NOTIFY_SOCKET", notify_.Address()},
        };
        for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
            if (const char* value = std::getenv(passed)) {
                env_[passed] = value;
            }
        }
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

    // SIGTERM: STOPPING reported, exit 0, no password anywhere.
    void StopCleanly() {
        child_->Signal(SIGTERM);
        EXPECT_TRUE(notify_.WaitForLine("STOPPING=1")) << child_->Err();
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 0) << child_->Err();
        const std::string err = child_->Err();
        EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
        EXPECT_EQ(err.find("not delivered"), std::string::npos) << err;
        for (const RecordedRequest& request : server_.Requests()) {
            EXPECT_EQ(request.Body.find(kPassword), std::string::npos) << request.Body;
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
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    WaitForStartup();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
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
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    WaitForStartup();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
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
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    WaitForStartup();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline));
    ASSERT_TRUE(line.Send(anna.Login));
    ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }));

    StopCleanly();
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size(), 1u) << child_->Err();
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Exercise ended! "))
        << ::testing::PrintToString(gym::EventDescriptions(server_));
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
