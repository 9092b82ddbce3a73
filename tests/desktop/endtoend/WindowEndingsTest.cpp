// However the window ends, the service it stopped runs again, once, and
// never beside a window's engine. The real service program runs under the
// stand-in manager on a private bus (started, stopped with SIGTERM, started
// again as systemd would), the window as a child on the offscreen platform
// or on Xvfb, a machine on a pseudo-terminal. Each way the window can end
// (its close, SIGTERM, SIGKILL, a crash, the display server killed, a force
// quit, a logout) at two moments: while it runs the machines, and while the service's
// stop is still 8 s away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/desktop/endtoend/VirtualDisplay.h"
#include "tests/desktop/endtoend/WindowBesideService.h"
#include "tests/desktop/endtoend/WindowEnvironment.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/dbus/FakeSystemBusServicesProcess.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace servicetest;
using desktoptest::CountStarting;
using desktoptest::kNoXvfb;
using desktoptest::kXvfb;
using desktoptest::VirtualDisplay;
using machine::MachineLine;

constexpr const char* kXdotool = "/usr/bin/xdotool";
// Where "Exit" lies in the window (its layout is fixed; Xvfb's screen fits it whole).
constexpr int kExitX = 425;
constexpr int kExitY = 402;
// Where "Save" lies, above "Exit".
constexpr int kSaveY = 372;
// A service stop that takes this long: the window ends meanwhile.
constexpr int kSlowStopMs = 8000;
// How long the service may take to be back: the slow stop's end, then its start.
constexpr auto kBackLimit = 40s;

enum class Ending { Close, Sigterm, Sigkill, Sigsegv, Sigabrt, DisplayKilled, ForceQuit, Logout, FrozenDisplaySigterm };
enum class Moment { RunningTheMachines, StopStillAway };

struct EndingCase {
    Ending How;
    const char* Name;
    bool OnDisplay;
};

const EndingCase kEndings[] = {
    {Ending::Close, "Close", true},
    {Ending::Sigterm, "Sigterm", false},
    {Ending::Sigkill, "Sigkill", false},
    {Ending::Sigsegv, "Sigsegv", false},
    {Ending::Sigabrt, "Sigabrt", false},
    {Ending::DisplayKilled, "DisplayKilled", true},
    {Ending::ForceQuit, "ForceQuit", true},
    // The session's end: SIGTERM to its programs and its display gone at once.
    {Ending::Logout, "Logout", true},
    // The display stops answering (a frozen compositor, a broken SSH tunnel),
    // then SIGTERM: the program ends without its window.
    {Ending::FrozenDisplaySigterm, "FrozenDisplaySigterm", true},
};

int Shell(const std::string& command) { return std::system(command.c_str()); }

class WindowEndingsFixture : public desktoptest::WindowBesideService<testing::Test> {
protected:
    void StartManager(Moment moment) {
        std::vector<std::string> more;
        if (moment == Moment::StopStillAway) more.push_back("--stop-delay-ms=" + std::to_string(kSlowStopMs));
        WindowBesideService::StartManager(more);
    }

    // Two windows started at once: the one that runs becomes window_ (it has
    // stopped the service), the one refused goes to `refused`.
    static bool Refused(servicetest::ChildProcess& window) {
        return window.Err().find("a window is already open") != std::string::npos;
    }
    void StartTwoWindowsAtOnce(const VirtualDisplay* display, std::unique_ptr<servicetest::ChildProcess>& refused) {
        std::unique_ptr<servicetest::ChildProcess> windows[] = {Window(display, "out-a"), Window(display, "out-b")};
        ASSERT_TRUE(WaitUntil([&] { return Refused(*windows[0]) || Refused(*windows[1]); }))
            << windows[0]->Err() << windows[1]->Err();
        const int loser = Refused(*windows[0]) ? 0 : 1;
        refused = std::move(windows[loser]);
        window_ = std::move(windows[1 - loser]);
        ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; }))
            << Said();
    }

    void StartWindow(const VirtualDisplay* display) {
        window_ = Window(display, "out");
        ASSERT_TRUE(window_->Started());
    }

    // The service has started again once after its stop, never beside a
    // window's engine, and runs; its starts and ends so far.
    std::vector<std::string> ExpectTheServiceBackOnce() {
        EXPECT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-started") == 2; },
                              kBackLimit))
            << ::testing::PrintToString(services_->ServiceEvents()) << Said();
        // Whatever else was asked (the close's start, the waiting unit's) has
        // been answered by now: no third start follows.
        std::this_thread::sleep_for(2s);
        const std::vector<std::string> events = services_->ServiceEvents();
        EXPECT_EQ(CountStarting(events, "service-started"), 2u) << ::testing::PrintToString(events);
        EXPECT_EQ(CountStarting(events, "service-ended"), 1u) << "the service is not running\n"
                                                               << ::testing::PrintToString(events);
        EXPECT_EQ(events.back().find("port-held"), std::string::npos) << "started beside a window's engine: "
                                                                      << ::testing::PrintToString(events);
        return events;
    }

    // The window's X window, once it is shown; 0 before.
    unsigned long XWindow(const VirtualDisplay& display) {
        const fs::path found = Root() / "xwindow";
        Shell("DISPLAY=" + display.Name() + " " + kXdotool + " search --name 'KELVO QUINTAR' > '" + found.string() +
            "' 2>/dev/null");
        return std::strtoul(ReadFile(found).c_str(), nullptr, 10);
    }

    void End(Ending how, VirtualDisplay* display) {
        switch (how) {
        case Ending::Close: {
            const unsigned long window = XWindow(*display);
            ASSERT_EQ(Shell("DISPLAY=" + display->Name() + " " + kXdotool + " mousemove --window " +
                          std::to_string(window) + " " + std::to_string(kExitX) + " " + std::to_string(kExitY) +
                          " click 1"),
                      0);
            return;
        }
        case Ending::Sigterm:
            return window_->Signal(SIGTERM);
        case Ending::Sigkill:
            return window_->Signal(SIGKILL);
        case Ending::Sigsegv:
            return window_->Signal(SIGSEGV);
        case Ending::Sigabrt:
            return window_->Signal(SIGABRT);
        case Ending::DisplayKilled:
            return display->Kill();
        case Ending::Logout:
            window_->Signal(SIGTERM);
            return display->Kill();
        case Ending::FrozenDisplaySigterm:
            display->Freeze(true);
            std::this_thread::sleep_for(1s);
            return window_->Signal(SIGTERM);
        case Ending::ForceQuit:
            ASSERT_EQ(Shell("DISPLAY=" + display->Name() + " " + kXdotool + " windowkill " +
                          std::to_string(XWindow(*display))),
                      0);
            return;
        }
    }
};

class WindowEndings : public WindowEndingsFixture, public testing::WithParamInterface<std::tuple<EndingCase, Moment>> {};

TEST_P(WindowEndings, TheServiceRunsAgainOnceAndNeverBesideTheWindow) {
    const auto& [ending, moment] = GetParam();
    if (ending.OnDisplay && !fs::exists(kXvfb)) GTEST_SKIP() << kNoXvfb;
    if (ending.OnDisplay && !fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_NO_FATAL_FAILURE(StartManager(moment));
    // The service's own requests so far; the window's come after its stop.
    const std::size_t asked = line_.Count(machine::kIdentificationRequest);
    std::unique_ptr<VirtualDisplay> display;
    if (ending.OnDisplay) {
        display = std::make_unique<VirtualDisplay>(Root(), VirtualDisplay::Access::Anyone);
        ASSERT_TRUE(display->Running()) << "Xvfb did not start";
    }
    ASSERT_NO_FATAL_FAILURE(StartWindow(display.get()));

    // The window has arranged the service's return before it stops it.
    ASSERT_TRUE(WaitUntil([&] { return services_->Transients().size() == 1; })) << Said();
    std::vector<std::string> calls;
    ASSERT_TRUE(WaitUntil([&] {
        for (std::string& call : services_->TakeCalls()) calls.push_back(std::move(call));
        return !calls.empty();
    })) << Said();
    EXPECT_EQ(calls.front().rfind("StopUnit Kelvo_Quintar_Interface.service", 0), 0u) << calls.front();
    if (moment == Moment::RunningTheMachines) {
        ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; }))
            << Said();
        ASSERT_TRUE(WaitUntil([&] { return line_.Count(machine::kIdentificationRequest) > asked; }))
            << "the window did not open the port\n" << Said();
    }
    if (display) {
        ASSERT_TRUE(WaitUntil([&] { return XWindow(*display) != 0; })) << Said();
    }

    ASSERT_NO_FATAL_FAILURE(End(ending.How, display.get()));
    ExitStatus status;
    ASSERT_TRUE(window_->WaitForExit(status, kBackLimit)) << "the window did not end\n" << Said();
    // Only a signal that kills ends it by a signal: a display gone or a
    // force quit ends it by its own exit, never by a crash on the way.
    if (ending.How != Ending::Sigkill && ending.How != Ending::Sigsegv && ending.How != Ending::Sigabrt) {
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal << "\n" << Said();
    }
    const std::vector<std::string> events = ExpectTheServiceBackOnce();
    // A close the window chose asks for the start itself once its engine has
    // let the ports go, its lock held until the start has ended; whatever
    // else ends it leaves the start to the unit that waits for its lock.
    if (ending.How != Ending::Close && ending.How != Ending::Sigterm && ending.How != Ending::Logout &&
        ending.How != Ending::FrozenDisplaySigterm) {
        EXPECT_EQ(events.back().find("window-lock-held"), std::string::npos) << "started while a window held its "
                                                                             << "lock: "
                                                                             << ::testing::PrintToString(events);
    }
}

std::string CaseName(const testing::TestParamInfo<std::tuple<EndingCase, Moment>>& info) {
    return std::string(std::get<0>(info.param).Name) +
           (std::get<1>(info.param) == Moment::RunningTheMachines ? "WhileRunningTheMachines" : "WhileTheStopIsAway");
}

INSTANTIATE_TEST_SUITE_P(Endings, WindowEndings,
                         testing::Combine(testing::ValuesIn(kEndings),
                                          testing::Values(Moment::RunningTheMachines, Moment::StopStillAway)),
                         CaseName);

// Two windows started at once: one runs, the other is refused with a box and
// touches neither the bus nor the ports. The running one killed, the
// service is back once; the refused one then ends at SIGTERM with exit 1.
TEST_F(WindowEndingsFixture, TwoWindowsStartedAtOnceLeaveOneRunningAndTheServiceBackOnceAfterIt) {
    ASSERT_NO_FATAL_FAILURE(StartManager(Moment::RunningTheMachines));
    std::unique_ptr<servicetest::ChildProcess> refused;
    ASSERT_NO_FATAL_FAILURE(StartTwoWindowsAtOnce(nullptr, refused));
    EXPECT_FALSE(Refused(*window_)) << Said();
    EXPECT_EQ(services_->Transients().size(), 1u) << "the refused window arranged a return too";

    window_->Signal(SIGKILL);
    ExitStatus status;
    ASSERT_TRUE(window_->WaitForExit(status));
    const std::vector<std::string> events = ExpectTheServiceBackOnce();
    EXPECT_EQ(events.back().find("window-lock-held"), std::string::npos) << ::testing::PrintToString(events);

    ASSERT_FALSE(refused->WaitForExit(status, 100ms)) << "the refused window shows no box";
    refused->Signal(SIGTERM);
    ASSERT_TRUE(refused->WaitForExit(status));
    EXPECT_EQ(status.code, 1) << refused->Err();
    const std::vector<std::string> calls = services_->TakeCalls();
    EXPECT_EQ(CountStarting(calls, "StopUnit"), 1u) << ::testing::PrintToString(calls);
}


// A window opened right after the first one was killed, while the service's
// stop it asked for is still under way and the waiting unit's start is
// queued behind it: its own stop takes the place of that start, so this
// window too must see that the service comes back should it be killed.
TEST_F(WindowEndingsFixture, AWindowOpenedWhileTheKilledOnesStopStillRunsBringsTheServiceBackToo) {
    ASSERT_NO_FATAL_FAILURE(StartManager(Moment::StopStillAway));
    ASSERT_NO_FATAL_FAILURE(StartWindow(nullptr));
    ASSERT_TRUE(WaitUntil([&] { return services_->Transients().size() == 1; })) << Said();
    std::vector<std::string> calls;
    const auto asked = [&](const std::string& method) {
        for (std::string& call : services_->TakeCalls()) calls.push_back(std::move(call));
        return CountStarting(calls, method + " Kelvo_Quintar_Interface.service");
    };
    ASSERT_TRUE(WaitUntil([&] { return asked("StopUnit") == 1; })) << Said();
    window_->Signal(SIGKILL);
    ExitStatus status;
    ASSERT_TRUE(window_->WaitForExit(status));
    // The waiting unit has asked for the start and let the lock go.
    ASSERT_TRUE(WaitUntil([&] { return asked("StartUnit") == 1; })) << Said();
    ASSERT_TRUE(WaitUntil([&] {
        const int fd = ::open(WindowLock().c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    })) << Said();
    ASSERT_EQ(CountStarting(services_->ServiceEvents(), "service-ended"), 0u) << "the stop was not under way";

    window_ = Window(nullptr, "out-second");
    ASSERT_TRUE(window_->Started());
    ASSERT_TRUE(WaitUntil([&] { return asked("StopUnit") == 2; })) << Said();
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; })) << Said();
    window_->Signal(SIGKILL);
    ASSERT_TRUE(window_->WaitForExit(status));
    const std::vector<std::string> events = ExpectTheServiceBackOnce();
    EXPECT_EQ(events.back().find("window-lock-held"), std::string::npos) << ::testing::PrintToString(events);
}


// A box of the window still open (Save's "Settings saved!") when a stop
// signal or the session's end comes: the window ends all the same, and the
// service is back once.
enum class EndingOverABox { Sigterm, Sighup, Logout };

class WindowEndingsOverABox : public WindowEndingsFixture, public testing::WithParamInterface<EndingOverABox> {};

TEST_P(WindowEndingsOverABox, TheWindowEndsAndTheServiceRunsAgainOnce) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kNoXvfb;
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_NO_FATAL_FAILURE(StartManager(Moment::RunningTheMachines));
    const std::size_t asked = line_.Count(machine::kIdentificationRequest);
    VirtualDisplay display(Root(), VirtualDisplay::Access::Anyone);
    ASSERT_TRUE(display.Running()) << "Xvfb did not start";
    ASSERT_NO_FATAL_FAILURE(StartWindow(&display));
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(services_->ServiceEvents(), "service-ended") == 1; })) << Said();
    ASSERT_TRUE(WaitUntil([&] { return line_.Count(machine::kIdentificationRequest) > asked; })) << Said();
    ASSERT_TRUE(WaitUntil([&] { return XWindow(display) != 0; })) << Said();
    ASSERT_EQ(Shell("DISPLAY=" + display.Name() + " " + kXdotool + " mousemove --window " +
                    std::to_string(XWindow(display)) + " " + std::to_string(kExitX) + " " + std::to_string(kSaveY) +
                    " click 1"),
              0);
    const fs::path boxes = Root() / "boxes";
    ASSERT_TRUE(WaitUntil([&] {
        Shell("DISPLAY=" + display.Name() + " " + kXdotool + " search --onlyvisible --name '^Quintar Interface$' > '" +
              boxes.string() + "' 2>/dev/null");
        return !ReadFile(boxes).empty();
    })) << "no box after Save\n" << Said();

    switch (GetParam()) {
    case EndingOverABox::Sigterm:
        window_->Signal(SIGTERM);
        break;
    case EndingOverABox::Sighup:
        window_->Signal(SIGHUP);
        break;
    case EndingOverABox::Logout:
        window_->Signal(SIGTERM);
        display.Kill();
        break;
    }
    ExitStatus status;
    ASSERT_TRUE(window_->WaitForExit(status, kBackLimit)) << "the window did not end\n" << Said();
#if !defined(__SANITIZE_ADDRESS__)
    // (Under AddressSanitizer the leak check finds a read buffer of the bus
    // connection's thread, inside libdbus, still held at this exit.)
    if (GetParam() != EndingOverABox::Logout) {
        EXPECT_TRUE(status.exited && status.code == 0) << status.code << " " << status.signal << "\n" << Said();
    }
#endif
    ExpectTheServiceBackOnce();
}

INSTANTIATE_TEST_SUITE_P(Endings, WindowEndingsOverABox,
                         testing::Values(EndingOverABox::Sigterm, EndingOverABox::Sighup, EndingOverABox::Logout),
                         [](const testing::TestParamInfo<EndingOverABox>& info) {
                             return std::string(info.param == EndingOverABox::Sigterm  ? "Sigterm"
                                                : info.param == EndingOverABox::Sighup ? "Sighup"
                                                                                       : "Logout");
                         });


// Two windows started at once on a display, the refused one showing its box:
// the session ends (its programs get SIGTERM, the display goes), or the
// running one is force-quit and the box then closed. Each time the service
// is back once, after the running window, and only that one stopped it.
enum class TwoWindowsEnding { Logout, ForceQuitThenTheBoxClosed };

class TwoWindowsOnADisplay : public WindowEndingsFixture, public testing::WithParamInterface<TwoWindowsEnding> {};

TEST_P(TwoWindowsOnADisplay, TheServiceIsBackOnceAfterTheRunningOne) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kNoXvfb;
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_NO_FATAL_FAILURE(StartManager(Moment::RunningTheMachines));
    VirtualDisplay display(Root(), VirtualDisplay::Access::Anyone);
    ASSERT_TRUE(display.Running()) << "Xvfb did not start";
    std::unique_ptr<servicetest::ChildProcess> refused;
    ASSERT_NO_FATAL_FAILURE(StartTwoWindowsAtOnce(&display, refused));
    ASSERT_TRUE(WaitUntil([&] { return XWindow(display) != 0; })) << Said();
    const fs::path boxes = Root() / "boxes";
    ASSERT_TRUE(WaitUntil([&] {
        Shell("DISPLAY=" + display.Name() + " " + kXdotool + " search --onlyvisible --name '^Quintar Interface$' > '" +
              boxes.string() + "' 2>/dev/null");
        return !ReadFile(boxes).empty();
    })) << "the refused window shows no box\n" << refused->Err();

    ExitStatus status;
    if (GetParam() == TwoWindowsEnding::Logout) {
        window_->Signal(SIGTERM);
        refused->Signal(SIGTERM);
        display.Kill();
        ASSERT_TRUE(window_->WaitForExit(status, kBackLimit)) << Said();
        ASSERT_TRUE(refused->WaitForExit(status, kBackLimit)) << refused->Err();
        ExpectTheServiceBackOnce();
    } else {
        ASSERT_EQ(Shell("DISPLAY=" + display.Name() + " " + kXdotool + " windowkill " +
                        std::to_string(XWindow(display))),
                  0);
        ASSERT_TRUE(window_->WaitForExit(status, kBackLimit)) << Said();
        const std::vector<std::string> events = ExpectTheServiceBackOnce();
        EXPECT_EQ(events.back().find("window-lock-held"), std::string::npos) << ::testing::PrintToString(events);
        ASSERT_FALSE(refused->WaitForExit(status, 100ms)) << "the box went with the other window";
        // The box's OK has the focus: Return, typed over the box, closes it.
        Shell("DISPLAY=" + display.Name() + " " + kXdotool + " search --onlyvisible --name '^Quintar Interface$' > '" +
              boxes.string() + "' 2>/dev/null");
        const unsigned long box = std::strtoul(ReadFile(boxes).c_str(), nullptr, 10);
        ASSERT_NE(box, 0u) << "the box went with the other window";
        Shell("DISPLAY=" + display.Name() + " " + kXdotool + " mousemove --window " + std::to_string(box) +
              " 10 10 sleep 0.2 key Return");
        ASSERT_TRUE(refused->WaitForExit(status)) << refused->Err();
        EXPECT_EQ(status.code, 1) << refused->Err();
    }
    std::vector<std::string> calls = services_->TakeCalls();
    EXPECT_EQ(CountStarting(calls, "StopUnit"), 1u) << ::testing::PrintToString(calls);
    EXPECT_EQ(services_->Transients().size(), 1u) << "the refused window arranged a return too";
}

INSTANTIATE_TEST_SUITE_P(Endings, TwoWindowsOnADisplay,
                         testing::Values(TwoWindowsEnding::Logout, TwoWindowsEnding::ForceQuitThenTheBoxClosed),
                         [](const testing::TestParamInfo<TwoWindowsEnding>& info) {
                             return std::string(info.param == TwoWindowsEnding::Logout ? "Logout"
                                                                                       : "ForceQuitThenTheBoxClosed");
                         });

}  // namespace
