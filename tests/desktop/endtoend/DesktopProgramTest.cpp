// The built desktop program end to end, as a child process on the offscreen
// platform: its settings and sysfs tree in temporary folders, a machine on a
// pseudo-terminal, the local HTTPS server as the gym server.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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

constexpr const char* kPassword = "desk-Secret-pw";
// SIGTERM ends the program within a few seconds whatever the bus does.
constexpr std::chrono::seconds kSignalExitLimit{15};

fs::path DesktopProgram() { return fs::path(KELVO_BINARY_DIR) / "desktop" / "Kelvo_Quintar_Interface"; }

class DesktopEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"docs", "out", "cwd", "runtime"}) {
            fs::create_directories(Root() / folder);
        }
        fs::permissions(Root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        const fs::path settings = Root() / "docs" / "KELVO" / "KELVO QUINTAR Interface Software Settings";
        fs::create_directories(settings);
        WriteFile(settings / "Settings.ini", "[Settings]\nAddress=" + server_.Address() +
                                                 "\nAuthUsername=gym\nAuthPassword=" + kPassword +
                                                 "\nGreeting=Hi\nCaCertificateFile=" + LocalHttpsServer::CaFile() +
                                                 "\n");
        env_ = {
            {"PATH", "/usr/bin:/bin"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", (Root() / "runtime").string()},
            {"KELVO_COMMON_DOCUMENTS", (Root() / "docs").string()},
            {"KELVO_DEV_ROOT", tree_.DevRoot()},
            {"KELVO_SYSFS_ROOT", tree_.SysfsRoot()},
            // No system bus: the service counts as not installed.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (Root() / "no-bus").string()},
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
        child_ = std::make_unique<ChildProcess>(DesktopProgram(), std::vector<std::string>{}, env_, Root() / "out");
        ASSERT_TRUE(child_->Started());
    }

    TempFolder temp_;
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ChildProcess> child_;
};

TEST_F(DesktopEndToEnd, AnswersACardLoginAndEndsOnSigtermWithExitCodeZero) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Software started"); })) << child_->Err();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(machine::kAnnaProtocol2.Login));
    EXPECT_TRUE(line.WaitForLine(machine::kAnnaProtocol2.Reply, Deadline)) << child_->Err();

    const auto signalled = std::chrono::steady_clock::now();
    child_->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kSignalExitLimit);
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 0) << child_->Err();
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Software closed")) << child_->Err();
    EXPECT_EQ(child_->Err().find(kPassword), std::string::npos) << child_->Err();
}

}  // namespace
