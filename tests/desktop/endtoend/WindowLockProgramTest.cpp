// The built desktop program started twice over a lock name where something
// else stands (a link, a folder, a FIFO, a second name of another file), over
// a second name given to the running window's lock, in a folder that cannot
// be written, at a first start after an install, and with a settings file
// or a settings folder that leads nowhere and then appears: one window runs, the second says so
// and exits 1, and the stand-in manager on a private system bus sees one stop
// and one start. The same when the running window's lock file is taken from
// its name (removed, renamed over, its folder moved or gone): the window
// takes it there again, and holds the program folder's lock as well. In a
// folder where no lock can be made, the window refuses to start, in a box,
// and never stops the service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <iterator>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/settings_model/Settings.h"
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
const std::string kLockName = "Kelvo_Quintar_Interface.lock";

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
    // The settings folder, not made.
    fs::path SettingsFolder() const { return Root() / "docs" / kSettingsCompanyFolder / kSettingsProductFolder; }

    // An install of its own: a copy of the program in a folder of the test's,
    // beside the shipped Settings.ini (pointing at the test's server). The
    // windows started from now on are that program.
    fs::path InstallProgram() {
        const fs::path folder = Root() / "program";
        fs::create_directories(folder);
        fs::copy_file(DesktopProgram(), folder / DesktopProgram().filename());
        fs::copy_file(SettingsFileIn(Root() / "docs"), folder / kSettingsFileName);
        program_ = folder / DesktopProgram().filename();
        return folder;
    }

    std::unique_ptr<servicetest::ChildProcess> StartWindow(const std::string& output) {
        fs::create_directories(Root() / output);
        return std::make_unique<servicetest::ChildProcess>(program_, std::vector<std::string>{}, env_, Root() / output);
    }

    // A first window that runs: it has asked for the service's stop.
    std::unique_ptr<servicetest::ChildProcess> StartFirstWindow() {
        std::unique_ptr<servicetest::ChildProcess> first = StartWindow("out-first");
        EXPECT_TRUE(first->Started());
        EXPECT_TRUE(WaitForCall(kStopCall)) << first->Err();
        return first;
    }

    // A second window started while `first` runs says the first is open,
    // naming its process and user, in a box that stays until SIGTERM, and
    // exits 1 without a call to the manager; the
    // first then ends at SIGTERM, and the manager has seen one stop and one
    // start. What the second said. `whileFirstRuns` looks at the first
    // before it is stopped.
    std::string ExpectASecondWindowRefused(servicetest::ChildProcess& first,
                                           const std::function<void()>& whileFirstRuns = {}) {
        const std::unique_ptr<servicetest::ChildProcess> second = StartWindow("out-second");
        EXPECT_TRUE(second->Started());
        const std::string named = "a window is already open (process " + std::to_string(first.Pid()) + ", user ";
        EXPECT_TRUE(WaitUntil([&] { return second->Err().find(named) != std::string::npos; })) << second->Err();
        // Its box stays until it is closed, or a stop signal.
        ExitStatus status;
        EXPECT_FALSE(second->WaitForExit(status, 500ms)) << "no box was shown: " << second->Err();
        second->Signal(SIGTERM);
        EXPECT_TRUE(second->WaitForExit(status)) << "the second window stayed: " << second->Err();
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 1) << second->Err();
        const std::string said = second->Err();
        if (whileFirstRuns) whileFirstRuns();

        first.Signal(SIGTERM);
        EXPECT_TRUE(first.WaitForExit(status));
        EXPECT_EQ(status.code, 0) << first.Err();
        EXPECT_TRUE(WaitForCall(kStartCall));
        EXPECT_EQ(calls_, (std::vector<std::string>{kStopCall, kStartCall})) << "the second window used the bus";
        return said;
    }

    // The names in `folder` that begin with `prefix`.
    static std::vector<std::string> NamesIn(const fs::path& folder, const std::string& prefix) {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        return names;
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
    fs::path program_ = DesktopProgram();
};

class PlantedLockName : public WindowLockProgram, public testing::WithParamInterface<Planted> {};

TEST_P(PlantedLockName, OneWindowRunsAndTheSecondSaysSoAndExitsOne) {
    ASSERT_TRUE(services_.Ready());
    const fs::path victim = Root() / "victim";
    WriteFile(victim, "keep me\n");
    GetParam().plant(LockFolder() / kLockName, victim);

    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstWindow();
    EXPECT_NE(first->Err().find("renamed aside"), std::string::npos) << first->Err();
    ExpectASecondWindowRefused(*first);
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

// A second name given to the running window's lock (a link made elsewhere,
// a backup with cp -al) does not make it a stranger: the second window is
// refused and nothing is renamed aside.
TEST_F(WindowLockProgram, ASecondNameGivenToTheRunningWindowsLockKeepsTheSecondOut) {
    ASSERT_TRUE(services_.Ready());
    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstWindow();
    fs::create_directories(Root() / "backup");
    fs::create_hard_link(LockFolder() / kLockName, Root() / "backup" / kLockName);
    ExpectASecondWindowRefused(*first);
    EXPECT_EQ(NamesIn(LockFolder(), kLockName), std::vector<std::string>{kLockName});
}

// A lock in a folder that cannot be written: the first window locks it
// without writing its id, so the id standing in it (here the test's own, a
// running process that is no window) is never named as the window's.
TEST_F(WindowLockProgram, InAFolderThatCannotBeWrittenTheSecondNamesNoIdPlantedInTheLock) {
    ASSERT_TRUE(services_.Ready());
    const fs::path lock = LockFolder() / kLockName;
    WriteFile(lock, std::to_string(::getpid()) + "\n");
    const Immutable immutableFolder(LockFolder());
    const Immutable immutableFile(lock);
    if (!immutableFolder.IsSet() || !immutableFile.IsSet()) GTEST_SKIP() << "no chattr +i here";
    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstWindow();
    const std::string said = ExpectASecondWindowRefused(*first);
    EXPECT_EQ(said.find("process " + std::to_string(::getpid())), std::string::npos) << said;
}

// A first start after an install: only the program's folder holds
// Settings.ini. The first window's engine copies it into the settings
// folder; a second window started after that still meets the first's lock,
// which is in the settings folder.
TEST_F(WindowLockProgram, AtAFirstStartAfterAnInstallTheSecondWindowIsRefused) {
    ASSERT_TRUE(services_.Ready());
    const fs::path program = InstallProgram();
    fs::remove_all(Root() / "docs" / kSettingsCompanyFolder);

    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstWindow();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(SettingsFolder() / kSettingsFileName); }))
        << "the engine did not copy the settings file: " << first->Err();
    ExpectASecondWindowRefused(*first);
    EXPECT_TRUE(fs::exists(SettingsFolder() / kLockName));
    // The program folder's lock is held as well, for when the settings
    // folder goes.
    EXPECT_TRUE(fs::exists(program / kLockName));
}

// The settings file a link to a file not there yet (a stick not mounted):
// the first window runs; once the file is there, a second window still meets
// the first's lock in the settings folder (neither the program's folder nor
// the link target's).
TEST_F(WindowLockProgram, ASettingsLinkLeadingNowhereThatComesToLeadSomewhereKeepsTheSecondOut) {
    ASSERT_TRUE(services_.Ready());
    const fs::path program = InstallProgram();
    const fs::path stick = Root() / "stick";
    const fs::path settings = SettingsFolder() / kSettingsFileName;
    const std::string text = ReadFile(settings);
    fs::remove(settings);
    fs::create_symlink(stick / kSettingsFileName, settings);

    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstWindow();
    fs::create_directories(stick);
    WriteFile(stick / kSettingsFileName, text);
    ExpectASecondWindowRefused(*first);
    EXPECT_TRUE(fs::exists(SettingsFolder() / kLockName));
    EXPECT_TRUE(fs::exists(program / kLockName)) << "the program folder's lock is held as well";
    EXPECT_FALSE(fs::exists(stick / kLockName));
}

// The settings folder a link to a folder not there yet (a stick not
// mounted): the first window's lock is in the program's folder; once the
// folder is there, a second window, whose lock would be there, still meets
// the first's.
TEST_F(WindowLockProgram, ASettingsFolderLinkLeadingNowhereThatComesToLeadSomewhereKeepsTheSecondOut) {
    ASSERT_TRUE(services_.Ready());
    const fs::path program = InstallProgram();
    const fs::path stick = Root() / "stick" / "settings";
    fs::remove_all(SettingsFolder());
    fs::create_symlink(stick, SettingsFolder());

    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstWindow();
    EXPECT_TRUE(fs::exists(program / kLockName));
    fs::create_directories(stick);
    ExpectASecondWindowRefused(*first);
}

// What takes the running window's lock file from its name: a staff member
// "cleaning a stale lock", a restore, the settings folder moved (and a link
// leading nowhere put in its place), the settings folder a link to a stick
// that is pulled out. `prepare` runs before the first window starts.
struct LockFileGoes {
    const char* name;
    std::function<void(const fs::path& settingsFolder, const fs::path& root)> prepare;
    std::function<void(const fs::path& settingsFolder, const fs::path& root)> go;
    // The lock can be taken at its name again (the settings folder can be had).
    bool takenAgain;
};

std::string LockFileGoesName(const testing::TestParamInfo<LockFileGoes>& info) { return info.param.name; }
void PrintTo(const LockFileGoes& goes, std::ostream* out) { *out << goes.name; }

const LockFileGoes kLockFileGoes[] = {
    {"Removed", nullptr, [](const fs::path& folder, const fs::path&) { fs::remove(folder / kLockName); }, true},
    {"ReplacedByRename", nullptr,
     [](const fs::path& folder, const fs::path&) {
         fs::copy_file(folder / kLockName, folder / "restored.tmp");
         fs::rename(folder / "restored.tmp", folder / kLockName);
     },
     true},
    {"SettingsFolderMoved", nullptr,
     [](const fs::path& folder, const fs::path& root) { fs::rename(folder, root / "moved-settings"); }, true},
    {"SettingsFolderMovedAndALinkLeadingNowhereInItsPlace", nullptr,
     [](const fs::path& folder, const fs::path& root) {
         fs::rename(folder, root / "moved-settings");
         fs::create_symlink(root / "nowhere", folder);
     },
     false},
    {"SettingsFolderALinkToAStickPulledOut",
     [](const fs::path& folder, const fs::path& root) {
         fs::create_directories(root / "stick");
         fs::rename(folder, root / "stick" / "settings");
         fs::create_symlink(root / "stick" / "settings", folder);
     },
     [](const fs::path&, const fs::path& root) { fs::remove_all(root / "stick"); }, false},
};

// The first ways leave a settings folder the lock can be taken in again.
constexpr std::ptrdiff_t kTakenAgainWays = 3;

class LockFileGoesWhileTheWindowRuns : public WindowLockProgram, public testing::WithParamInterface<LockFileGoes> {
protected:
    std::unique_ptr<servicetest::ChildProcess> StartFirstAndTakeItsLockAway() {
        if (GetParam().prepare) GetParam().prepare(SettingsFolder(), Root());
        std::unique_ptr<servicetest::ChildProcess> first = StartFirstWindow();
        GetParam().go(SettingsFolder(), Root());
        return first;
    }
    // The first window says it took its lock again, and holds the file now at
    // the lock's name (its id in it).
    void ExpectTakenAgain(servicetest::ChildProcess& first) {
        const fs::path lock = SettingsFolder() / kLockName;
        EXPECT_TRUE(WaitUntil([&] { return first.Err().find(lock.string() + ": ") != std::string::npos &&
                                           first.Err().find("taken there again") != std::string::npos; }))
            << first.Err();
        EXPECT_EQ(ReadFile(lock), std::to_string(first.Pid()) + "\n");
    }
};

// The second window, started at once, meets the first's lock in the program
// folder (which it falls back to where the settings folder cannot be had);
// the first takes its lock at its name again where it can.
TEST_P(LockFileGoesWhileTheWindowRuns, ASecondWindowStartedAtOnceIsRefused) {
    ASSERT_TRUE(services_.Ready());
    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstAndTakeItsLockAway();
    ExpectASecondWindowRefused(*first, [&] {
        if (GetParam().takenAgain) ExpectTakenAgain(*first);
    });
}

// The ways that leave a settings folder the lock can be taken in again.
class LockFileGoesAndCanBeTakenAgain : public LockFileGoesWhileTheWindowRuns {};

// Where the program folder's lock cannot be had (a folder nobody may write,
// with no lock file in it), the first window takes its lock at its name
// again, and a second window started after that meets it there.
TEST_P(LockFileGoesAndCanBeTakenAgain, WithoutTheProgramFoldersLockTheLockTakenAgainRefusesTheSecond) {
    ASSERT_TRUE(services_.Ready());
    ASSERT_TRUE(GetParam().takenAgain);
    const Immutable immutable(program_.parent_path());
    if (!immutable.IsSet()) GTEST_SKIP() << "no chattr +i here";
    const std::unique_ptr<servicetest::ChildProcess> first = StartFirstAndTakeItsLockAway();
    EXPECT_NE(first->Err().find("cannot be held as well"), std::string::npos) << first->Err();
    ExpectTakenAgain(*first);
    ExpectASecondWindowRefused(*first);
}

INSTANTIATE_TEST_SUITE_P(Ways, LockFileGoesWhileTheWindowRuns, testing::ValuesIn(kLockFileGoes), LockFileGoesName);
INSTANTIATE_TEST_SUITE_P(Ways, LockFileGoesAndCanBeTakenAgain,
                         testing::ValuesIn(std::begin(kLockFileGoes), std::begin(kLockFileGoes) + kTakenAgainWays),
                         LockFileGoesName);

// No lock can be made: the window says why in a box (and its log line),
// never stops the service, and a stop signal ends it with exit 1.
TEST_F(WindowLockProgram, WhereNoLockCanBeMadeTheWindowRefusesInABoxAndLeavesTheService) {
    ASSERT_TRUE(services_.Ready());
    const Immutable immutable(LockFolder());
    if (!immutable.IsSet()) GTEST_SKIP() << "no chattr +i here";
    const std::unique_ptr<servicetest::ChildProcess> window = StartWindow("out");
    ASSERT_TRUE(window->Started());
    const std::string said = "The window cannot start: its lock " + (LockFolder() / kLockName).string() +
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
