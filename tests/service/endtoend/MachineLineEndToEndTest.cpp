// The built service program end to end, as the machines on its lines meet
// it: machines of both protocol versions side by side, a result frame whose
// sender pauses inside it, and two members logging in at one machine.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

class MachineLineEndToEnd : public ::testing::Test {
protected:
    MachineLineEndToEnd() : notify_(temp_.Path()) {
        for (const char* folder : {"trace", "docs", "out"}) {
            fs::create_directories(temp_.Path() / folder);
        }
        WriteServerSettings(temp_.Path() / "docs", server_.Address(), "e2e-pw", LocalHttpsServer::CaFile());
        gym::ServeStartup(server_);
    }

    ~MachineLineEndToEnd() override {
        if (child_) {
            child_->Signal(SIGTERM);
            ExitStatus status;
            EXPECT_TRUE(child_->WaitForExit(status)) << child_->Err();
        }
    }

    // Plugs a port in for each line, starts the service and waits until every
    // line has been asked to identify itself.
    void Start(const std::vector<std::pair<std::string, PseudoTerminal*>>& ports) {
        for (const auto& [name, pty] : ports) {
            tree_.Plug(FakeAdapter::Ftdi(name), pty->SlavePath());
        }
        child_ = std::make_unique<ChildProcess>(
            ServiceProgram(), std::vector<std::string>{},
            ServiceEnvironment(temp_.Path(), tree_.DevRoot(), tree_.SysfsRoot(), notify_.Address()),
            temp_.Path() / "out");
        ASSERT_TRUE(child_->Started());
        ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    }

    std::string Err() const { return child_ ? child_->Err() : std::string(); }
    std::string Requests() const { return ::testing::PrintToString(gym::LinkRequests(server_)); }

    // Waits until a line beginning with `head` has come.
    static bool WaitForLineStarting(MachineLine& line, const std::string& head) {
        return WaitUntil([&] {
            for (const std::string& got : line.Lines()) {
                if (got.rfind(head, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    TempFolder temp_;
    NotifySocket notify_;
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::unique_ptr<ChildProcess> child_;
};

// ----------------------------------------- two logins at one machine

TEST_F(MachineLineEndToEnd, ALoginDroppedForANewerOneAtTheSameMachineIsNamedInTheLog) {
    const gym::Member anna;
    const gym::Member bo = gym::Bo();
    // The server holds Anna's member request for 2.5 s.
    gym::ServeLogin(server_, anna, true, std::chrono::milliseconds(2500));
    gym::ServeLogin(server_, bo, true);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    Start({{"ttyUSB0", &pty}});
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(line.Send(machine::kIdentificationReply2));

    ASSERT_TRUE(line.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "GET", gym::UserTarget(anna)).empty(); }))
        << Requests() << Err();
    // Bo at the same bike while the server still holds Anna's request.
    ASSERT_TRUE(line.Send("$01L208B7A6F5E0100\r"));
    ASSERT_TRUE(WaitForLineStarting(line, "$01P208B7A6F5E")) << Requests() << Err();
    ASSERT_TRUE(WaitUntil([&] {
        return Err().find("Login of card 1a2b3c4d at machine 0101 (port ttyUSB0) dropped while the server "
                          "answers: card 5e6f7a8b logged in there since") != std::string::npos;
    })) << Err();
    // Anna's answer comes and is dropped: she gets neither a reply nor a refusal.
    ASSERT_TRUE(WaitUntil([&] { return Err().find("answer to an earlier request dropped") != std::string::npos; }))
        << Err();
    for (const std::string& got : line.Lines()) {
        EXPECT_NE(got.rfind("$01P204D3C2B1A", 0), 0u) << got;
        EXPECT_NE(got.rfind("$01E", 0), 0u) << got;
    }
}

}  // namespace
