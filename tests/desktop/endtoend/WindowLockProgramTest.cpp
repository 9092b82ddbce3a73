// The built desktop program started twice over a lock name where something
// else stands (a link, a folder, a FIFO, a second name of another file): one
// window runs, the second says so and exits 1, and the stand-in manager on a
// private system bus sees one stop and one start. In a folder where no lock
// can be made, the window refuses to start, in a box, and never stops the
// service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/desktop/endtoend/WindowEnvironment.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/disk/Immutable.h"
#include "tests/support/dbus/FakeSystemBusServicesProcess.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/dbus/QtDBusTsanSuppressions.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;

const std::string kStopCall = "StopUnit Kelvo_Quintar_Interface.service replace interactive";
const std::string kStartCall = "StartUnit Kelvo_Quintar_Interface.service replace interactive";

struct Planted {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& victim)> plant;
};

std::string PlantedName(const testing::TestParamInfo<Planted>& info) { return info.param.name; }
void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class WindowLockProgram : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Root() / "docs");
        fs::create_directories(Root() / "runtime");
        fs::permissions(Root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        WriteServerSettings(Root() / "docs", server_.Address(), "lock-test-pw", LocalHttpsServer::CaFile());
        env_ = WindowEnvironment(Root(), tree_.DevRoot(), tree_.SysfsRoot(), bus_.Address());
        gym::ServeStartup(server_);
    }

    const fs::path& Root() const { return temp_.Path(); }
    fs::path LockFolder() const { return SettingsFileIn(Root() / "docs").parent_path(); }

    std::unique_ptr<servicetest::ChildProcess> StartWindow(const std::string& output) {
        fs::create_directories(Root() / output);
        return std::make_unique<servicetest::ChildProcess>(DesktopProgram(), std::vector<std::string>{}, env_, Root() / output);
    }

    // The manager's calls so far, gathered until `call` is among them.
    bool WaitForCall(const std::string& call) {
        return WaitUntil([&] {
            for (std::string& line : services_.TakeCalls()) calls_.push_back(std::move(line));
            return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
        });
    }

    TempFolder temp_;
    PrivateSystemBus bus_;
    FakeSystemBusServicesProcess services_;
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> calls_;
};

class PlantedLockName : public WindowLockProgram, public testing::WithParamInterface<Planted> {};

TEST_P(PlantedLockName, OneWindowRunsAndTheSecondSaysSoAndExitsOne) {
    ASSERT_TRUE(services_.Ready());
    const fs::path victim = Root() / "victim";
    WriteFile(victim, "keep me\n");
    GetParam().plant(LockFolder() / "Kelvo_Quintar_Interface.lock", victim);

    const std::unique_ptr<servicetest::ChildProcess> first = StartWindow("out-first");
    ASSERT_TRUE(first->Started());
    ASSERT_TRUE(WaitForCall(kStopCall)) << first->Err();
    EXPECT_NE(first->Err().find("renamed aside"), std::string::npos) << first->Err();

    const std::unique_ptr<servicetest::ChildProcess> second = StartWindow("out-second");
    ASSERT_TRUE(second->Started());
    ExitStatus status;
    ASSERT_TRUE(second->WaitForExit(status)) << "the second window stayed";
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 1) << second->Err();
    EXPECT_NE(second->Err().find("a window is already open (process " + std::to_string(first->Pid()) + ","),
              std::string::npos)
        << second->Err();

    first->Signal(SIGTERM);
    ASSERT_TRUE(first->WaitForExit(status));
    EXPECT_EQ(status.code, 0) << first->Err();
    EXPECT_TRUE(WaitForCall(kStartCall));
    EXPECT_EQ(calls_, (std::vector<std::string>{kStopCall, kStartCall})) << "the second window used the bus";
    EXPECT_EQ(ReadFile(victim), "keep me\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedLockName,
    testing::Values(
        Planted{"Link", [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); }},
        Planted{"Folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
        Planted{"Fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        Planted{"HardLink",
                [](const fs::path& lock, const fs::path& victim) { fs::create_hard_link(victim, lock); }}),
    PlantedName);

// No lock can be made: the window says why in a box (and its log line),
// never stops the service, and a stop signal ends it with exit 1.
TEST_F(WindowLockProgram, WhereNoLockCanBeMadeTheWindowRefusesInABoxAndLeavesTheService) {
    ASSERT_TRUE(services_.Ready());
    const Immutable immutable(LockFolder());
    if (!immutable.IsSet()) GTEST_SKIP() << "no chattr +i here";
    const std::unique_ptr<servicetest::ChildProcess> window = StartWindow("out");
    ASSERT_TRUE(window->Started());
    const std::string said = "The window cannot start: its lock " +
                             (LockFolder() / "Kelvo_Quintar_Interface.lock").string() +
                             " cannot be used (it cannot be made: Operation not permitted)";
    ASSERT_TRUE(WaitUntil([&] { return window->Err().find(said) != std::string::npos; })) << window->Err();
    ExitStatus status;
    EXPECT_FALSE(window->WaitForExit(status, 1s)) << "no box was shown";
    window->Signal(SIGTERM);
    ASSERT_TRUE(window->WaitForExit(status)) << "SIGTERM did not end the box";
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 1);
    for (std::string& line : services_.TakeCalls()) calls_.push_back(std::move(line));
    EXPECT_TRUE(calls_.empty()) << testing::PrintToString(calls_);
}

}  // namespace
