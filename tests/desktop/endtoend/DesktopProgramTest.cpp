// The built desktop program end to end, as a child process on the offscreen
// platform: its settings and sysfs tree in temporary folders, a machine on a
// pseudo-terminal, the local HTTPS server as the gym server, and a private
// system bus whose stand-in manager the program stops and starts the service
// with. The window on a real X server too (Xvfb), one that stops answering
// or refuses the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/endtoend/VirtualDisplay.h"
#include "tests/desktop/endtoend/WindowEnvironment.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/dbus/FakeSystemBusServicesProcess.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/dbus/QtDBusTsanSuppressions.h"
#include "tests/support/dbus/SilentBusSocket.h"
#include "tests/support/disk/Immutable.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/LineTrickle.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;
using desktoptest::kNoXvfb;
using desktoptest::kXvfb;
using desktoptest::VirtualDisplay;

constexpr const char* kPassword = "desk-Secret-pw";
// SIGTERM ends the program within a few seconds whatever the bus does.
constexpr std::chrono::seconds kSignalExitLimit{15};

// The manager's calls so far, gathered while the test waits.
bool WaitForCall(FakeSystemBusServicesProcess& services, std::vector<std::string>& calls, const std::string& call) {
    return WaitUntil([&] {
        for (std::string& line : services.TakeCalls()) {
            calls.push_back(std::move(line));
        }
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
}

const std::string kStopCall = "StopUnit Kelvo_Quintar_Interface.service replace interactive";
const std::string kStartCall = "StartUnit Kelvo_Quintar_Interface.service replace interactive";

class DesktopEndToEnd : public testing::Test {
protected:
    // `managerOptions`: how the stand-in manager answers (its program's options).
    explicit DesktopEndToEnd(const std::vector<std::string>& managerOptions = {}) : services_(managerOptions) {}

    void SetUp() override {
        for (const char* folder : {"docs", "out", "cwd", "runtime"}) {
            fs::create_directories(Root() / folder);
        }
        fs::permissions(Root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        WriteServerSettings(Root() / "docs", server_.Address(), kPassword, LocalHttpsServer::CaFile());
        env_ = WindowEnvironment(Root(), tree_.DevRoot(), tree_.SysfsRoot(), bus_.Address());
        gym::ServeStartup(server_);
    }

    const fs::path& Root() const { return temp_.Path(); }

    void Start(const std::vector<std::string>& args = {}) {
        child_ = std::make_unique<servicetest::ChildProcess>(DesktopProgram(), args, env_, Root() / "out");
        ASSERT_TRUE(child_->Started());
    }

    // The next window starts on `display`, or offscreen when it is null.
    void OnDisplay(const VirtualDisplay* display) {
        if (display != nullptr) {
            env_.erase("QT_QPA_PLATFORM");
            env_["DISPLAY"] = display->Name();
        } else {
            env_.erase("DISPLAY");
            env_["QT_QPA_PLATFORM"] = "offscreen";
        }
    }

    // A window started now (offscreen) runs: it asks for the service's stop,
    // so no lock of an earlier one stands in its way. It is ended again.
    void ExpectANewWindowRuns() {
        OnDisplay(nullptr);
        fs::create_directories(Root() / "out-next");
        servicetest::ChildProcess next(DesktopProgram(), std::vector<std::string>{}, env_, Root() / "out-next");
        ASSERT_TRUE(next.Started());
        std::vector<std::string> calls;
        EXPECT_TRUE(WaitForCall(services_, calls, kStopCall)) << next.Err();
        next.Signal(SIGTERM);
        ExitStatus status;
        EXPECT_TRUE(next.WaitForExit(status));
        EXPECT_EQ(status.code, 0) << next.Err();
        services_.TakeCalls();
    }

    // A window started and sent SIGTERM once it has asked for the service's
    // stop: it ends with exit 0 within the signal's limit.
    void SigtermOnceTheStopIsAsked() {
        ASSERT_TRUE(services_.Ready());
        Start();
        std::vector<std::string> calls;
        ASSERT_TRUE(WaitForCall(services_, calls, kStopCall)) << child_->Err();
        SigtermEndsItWithExitZero();
    }

    // SIGTERM to the window: it ends with exit 0 within the signal's limit.
    void SigtermEndsItWithExitZero() {
        const auto signalled = std::chrono::steady_clock::now();
        child_->Signal(SIGTERM);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, kSignalExitLimit);
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 0) << child_->Err();
    }

    // The window started with a machine line on ttyUSB0: it has stopped the
    // service and asks the line for its machines. The manager's calls so far
    // are in `calls`.
    void StartWithALine(PseudoTerminal& pty, MachineLine& line, std::vector<std::string>& calls);

    TempFolder temp_;
    PrivateSystemBus bus_;
    FakeSystemBusServicesProcess services_;
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<servicetest::ChildProcess> child_;
};

void DesktopEndToEnd::StartWithALine(PseudoTerminal& pty, MachineLine& line, std::vector<std::string>& calls) {
    ASSERT_TRUE(services_.Ready());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    ASSERT_TRUE(WaitForCall(services_, calls, kStopCall)) << child_->Err();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
}

TEST_F(DesktopEndToEnd, StopsTheServiceAnswersACardLoginAndOnSigtermStartsTheServiceAndExitsZero) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    std::vector<std::string> calls;
    ASSERT_NO_FATAL_FAILURE(StartWithALine(pty, line, calls));
    ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Software started"); })) << child_->Err();
    ASSERT_TRUE(line.Send(machine::kAnnaProtocol2.Login));
    EXPECT_TRUE(line.WaitForLine(machine::kAnnaProtocol2.Reply, Deadline)) << child_->Err();

    ASSERT_NO_FATAL_FAILURE(SigtermEndsItWithExitZero());
    EXPECT_TRUE(WaitForCall(services_, calls, kStartCall)) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls, (std::vector<std::string>{kStopCall, kStartCall}));
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Software closed")) << child_->Err();
    EXPECT_EQ(child_->Err().find(kPassword), std::string::npos) << child_->Err();
}

// The window is closed while the server refuses a member's result: the
// close ends within its limit and leaves the result on disk; the service,
// started next with the server back, sends it once.
TEST_F(DesktopEndToEnd, AResultTheServerRefusedAtTheWindowsCloseIsSentByTheService) {
    ASSERT_TRUE(services_.Ready());
    const gym::Member member;
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(503, R"({"detail":"down"})"));
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Login));
    ASSERT_TRUE(line.WaitForLine(anna.Reply, Deadline)) << child_->Err();
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, Deadline)) << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }));
    const std::string body = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).front();

    const auto signalled = std::chrono::steady_clock::now();
    child_->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << child_->Err();
    EXPECT_EQ(status.code, 0) << child_->Err();
    EXPECT_NE(child_->Err().find("kept on disk for the next start"), std::string::npos) << child_->Err();

    tree_.Unplug("ttyUSB0");
    gym::ServeResultUpload(server_, member);
    server_.ClearRequests();
    fs::create_directories(Root() / "service-out");
    servicetest::ChildProcess service(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "service-out");
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(WaitUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size() == 1; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << service.Err();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)), std::vector<std::string>{body});
    service.Signal(SIGTERM);
    EXPECT_TRUE(service.WaitForExit(status));
    EXPECT_EQ(status.code, 0) << service.Err();
}

// --- the command line ----------------------------------------------------------

class DesktopCommandLine : public DesktopEndToEnd, public testing::WithParamInterface<CommandLineCase> {};

// Help, the version and a refused line are answered without a display and
// before anything is touched: the settings file beside the program is not
// copied, no window lock or kept results are made beside it or in the
// settings folder, the manager gets no call and the server no request.
TEST_P(DesktopCommandLine, AnswersWithoutADisplayAndTouchesNothing) {
    const CommandLineCase& c = GetParam();
    ASSERT_TRUE(services_.Ready());
    const fs::path folder = Root() / "program";
    fs::create_directories(folder);
    const fs::path program = folder / DesktopProgram().filename();
    std::error_code linked;
    fs::create_hard_link(DesktopProgram(), program, linked);
    if (linked) fs::copy_file(DesktopProgram(), program);
    fs::copy_file(SettingsFileIn(Root() / "docs"), folder / "Settings.ini");
    fs::remove_all(Root() / "docs");
    fs::create_directories(Root() / "docs");
    env_.erase("QT_QPA_PLATFORM");
    env_.erase("DISPLAY");
    server_.ClearRequests();

    servicetest::ChildProcess child(program, c.args, env_, Root() / "out");
    ASSERT_TRUE(child.Started());
    ExitStatus status;
    ASSERT_TRUE(child.WaitForExit(status)) << "the program did not end: " << child.Err();
    ExpectAnswered(c, status, child.Out(), child.Err());

    EXPECT_TRUE(fs::is_empty(Root() / "docs")) << "the settings folder was made";
    std::vector<std::string> beside;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"Kelvo_Quintar_Interface", "Settings.ini"}));
    std::this_thread::sleep_for(200ms);  // a call made just before the exit would arrive meanwhile
    const std::vector<std::string> calls = services_.TakeCalls();
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
    EXPECT_TRUE(server_.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Words, DesktopCommandLine,
    testing::Values(
        CommandLineCase{"dash_h", {"-h"}, 0, "Usage: Kelvo_Quintar_Interface [Qt options]\n", ""},
        CommandLineCase{"double_dash_help", {"--help"}, 0, "  --version ", ""},
        CommandLineCase{"slash_question_mark", {"/?"}, 0, "Qt's own options", ""},
        CommandLineCase{"version", {"--version"}, 0, "Kelvo_Quintar_Interface " KELVO_VERSION "\n", ""},
        CommandLineCase{"help_after_a_qt_platform", {"-platform", "offscreen", "--help"}, 0, "Usage:", ""},
        CommandLineCase{"version_after_qt_options", {"--reverse", "-style", "fusion", "--version"}, 0,
                        "Kelvo_Quintar_Interface " KELVO_VERSION, ""},
        CommandLineCase{"mistyped_help", {"--hepl"}, 2, "",
                        "Kelvo_Quintar_Interface: unknown argument \"--hepl\"\n\nUsage: Kelvo_Quintar_Interface"},
        CommandLineCase{"unknown_switch", {"-x"}, 2, "", "unknown argument \"-x\""},
        CommandLineCase{"unknown_after_help", {"--help", "-x"}, 2, "", "Usage:"},
        CommandLineCase{"word_after_a_qt_option", {"-platform", "offscreen", "settings"}, 2, "",
                        "unknown argument \"settings\""},
        CommandLineCase{"qt_option_without_its_value", {"-reverse", "-style"}, 2, "",
                        "option \"-style\" needs a value"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.what); });

struct QtOptionCase {
    const char* what;
    std::vector<std::string> args;
    bool offscreenFromTheEnvironment;  // else only the command line names a platform
};

void PrintTo(const QtOptionCase& c, std::ostream* out) { *out << c.what; }

class DesktopQtOptions : public DesktopEndToEnd, public testing::WithParamInterface<QtOptionCase> {};

// Qt's own options are Qt's: the window opens with them, stops the service,
// and ends on SIGTERM as ever.
TEST_P(DesktopQtOptions, OpenTheWindow) {
    const QtOptionCase& c = GetParam();
    ASSERT_TRUE(services_.Ready());
    if (!c.offscreenFromTheEnvironment) env_.erase("QT_QPA_PLATFORM");
    Start(c.args);
    std::vector<std::string> calls;
    ASSERT_TRUE(WaitForCall(services_, calls, kStopCall)) << child_->Err();
    EXPECT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Software started"); })) << child_->Err();
    ASSERT_NO_FATAL_FAILURE(SigtermEndsItWithExitZero());
    EXPECT_EQ(child_->Out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, DesktopQtOptions,
    testing::Values(QtOptionCase{"platform_on_the_command_line", {"-platform", "offscreen"}, false},
                    QtOptionCase{"style_title_and_reverse", {"-style", "fusion", "--qwindowtitle", "Gym", "-reverse"},
                                 true},
                    QtOptionCase{"an_x11_option_under_offscreen", {"-display", ":4077"}, true}),
    [](const testing::TestParamInfo<QtOptionCase>& info) { return std::string(info.param.what); });

// A machine line that never falls silent holds neither the close nor the
// service's return: the manager is asked to start the service within the
// close's bound of the signal.
class DesktopCloseOnABusyLine : public DesktopEndToEnd, public testing::WithParamInterface<std::string> {};

TEST_P(DesktopCloseOnABusyLine, HandsTheServiceBackWithinItsBound) {
    constexpr auto kServiceBackLimit = 3s;
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    std::vector<std::string> calls;
    ASSERT_NO_FATAL_FAILURE(StartWithALine(pty, line, calls));
    LineTrickle trickle(pty.MasterFd(), GetParam());
    ASSERT_TRUE(WaitUntil([&] { return trickle.Written() >= 8; }));

    const auto signalled = std::chrono::steady_clock::now();
    child_->Signal(SIGTERM);
    ASSERT_TRUE(WaitForCall(services_, calls, kStartCall)) << ::testing::PrintToString(calls) << child_->Err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kServiceBackLimit);
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
    EXPECT_EQ(status.code, 0) << child_->Err();
}

INSTANTIATE_TEST_SUITE_P(Lines, DesktopCloseOnABusyLine, TrickleLines(), TrickleLineName);

// The program started with `display` as its only display variables, which
// all fail: it must end by itself with exit 1; its standard error.
std::string ErrOfAStartWithoutADisplay(const std::map<std::string, std::string>& display) {
    TempFolder temp;
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"XDG_RUNTIME_DIR", temp.Path().string()},
                                              {"KELVO_COMMON_DOCUMENTS", temp.Path().string()}};
    env.insert(display.begin(), display.end());
    PassTestEnvironment(env);
    servicetest::ChildProcess child(DesktopProgram(), {}, env, temp.Path());
    EXPECT_TRUE(child.Started());
    ExitStatus status;
    EXPECT_TRUE(child.WaitForExit(status)) << "no exit without a usable display";
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 1);
    return child.Err();
}

// Without a display Qt would abort with a core dump: the program says what
// is missing and how to run it, and exits 1.
TEST(DesktopWithoutDisplay, SaysWhatIsMissingAndExitsOne) {
    const std::string err = ErrOfAStartWithoutADisplay({});
    EXPECT_NE(err.find("no display"), std::string::npos) << err;
    EXPECT_NE(err.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << err;
}

// Only one window runs at a time: a second start names the first window's
// process and user (in a box) and exits 1 without touching the service, so the first keeps its
// ports and its own close starts the service.
TEST_F(DesktopEndToEnd, ASecondWindowSaysTheFirstIsOpenAndExitsOne) {
    ASSERT_TRUE(services_.Ready());
    Start();
    std::vector<std::string> calls;
    ASSERT_TRUE(WaitForCall(services_, calls, kStopCall)) << child_->Err();
    fs::create_directories(Root() / "out2");
    servicetest::ChildProcess second(DesktopProgram(), std::vector<std::string>{}, env_, Root() / "out2");
    ASSERT_TRUE(second.Started());
    const std::string named = "a window is already open (process " + std::to_string(child_->Pid()) + ", user ";
    EXPECT_TRUE(WaitUntil([&] { return second.Err().find(named) != std::string::npos; })) << second.Err();
    // Started from a launcher nobody reads standard error: a box says it,
    // and stays until it is closed or a stop signal comes.
    ExitStatus status;
    EXPECT_FALSE(second.WaitForExit(status, 500ms)) << "no box was shown: " << second.Err();
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.WaitForExit(status)) << "the second window stayed";
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 1);

    child_->Signal(SIGTERM);
    ASSERT_TRUE(child_->WaitForExit(status));
    EXPECT_EQ(status.code, 0) << child_->Err();
    EXPECT_TRUE(WaitForCall(services_, calls, kStartCall));
    EXPECT_EQ(calls, (std::vector<std::string>{kStopCall, kStartCall})) << "the second window used the bus";

    // With the first gone, a window starts again.
    Start();
    calls.clear();
    EXPECT_TRUE(WaitForCall(services_, calls, kStopCall)) << child_->Err();
    child_->Signal(SIGTERM);
    EXPECT_TRUE(child_->WaitForExit(status));
}

// A line far faster than any machine (frames back to back, without a
// pause): the window still takes its stop, and ends soon after SIGTERM.
TEST_F(DesktopEndToEnd, AFloodOfLinesStillLetsTheWindowTakeItsStop) {
    ASSERT_TRUE(services_.Ready());
    PseudoTerminal pty;
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    Start();
    // The port is open once the identification request comes.
    ASSERT_FALSE(pty.ReceiveLine(Deadline).empty()) << child_->Err();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string burst;
        for (int i = 0; i < 200; ++i) burst += "$01X" + std::string(300, 'f') + "\r";
        std::size_t at = 0;
        char answers[4096];
        while (!stop.load()) {
            pollfd master{pty.MasterFd(), POLLIN | POLLOUT, 0};
            if (::poll(&master, 1, 50) <= 0) continue;
            if ((master.revents & POLLIN) != 0 && ::read(pty.MasterFd(), answers, sizeof answers) < 0) break;
            if ((master.revents & POLLOUT) != 0) {
                const ssize_t put = ::write(pty.MasterFd(), burst.data() + at, burst.size() - at);
                if (put > 0) at = (at + static_cast<std::size_t>(put)) % burst.size();
            }
        }
    });
    std::this_thread::sleep_for(3s);
    // The stop comes during the flood; the line falls silent a second later
    // (a port's read may wait for a pause), and the window then ends.
    const auto signalled = std::chrono::steady_clock::now();
    child_->Signal(SIGTERM);
    std::this_thread::sleep_for(1s);
    stop = true;
    flood.join();
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM during a flood";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
    EXPECT_EQ(status.code, 0) << child_->Err();
}

// A stalled bus daemon accepts the connection and never answers; one whose
// queue of connections is full does not even take it: the window goes on
// without the bus after a few seconds (its start-up chain runs), and SIGTERM
// ends it while it waits.
TEST_F(DesktopEndToEnd, ABusThatNeverAnswersHoldsTheWindowOnlyAFewSecondsAndSigtermEndsTheWait) {
    for (const SilentBusSocket::Queue queue : {SilentBusSocket::Queue::Free, SilentBusSocket::Queue::Full}) {
        SCOPED_TRACE(queue == SilentBusSocket::Queue::Full ? "queue full" : "never answers");
        SilentBusSocket silent(Root() / "runtime", queue);
        ASSERT_TRUE(silent.Listening());
        env_["DBUS_SYSTEM_BUS_ADDRESS"] = silent.Address();
        server_.ClearRequests();
        Start();
        EXPECT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Software started"); }, 20s))
            << child_->Err();
        EXPECT_TRUE(WaitUntil([&] { return child_->Err().find("did not answer within") != std::string::npos; }, 10s))
            << child_->Err();
        child_->Signal(SIGTERM);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status, 20s)) << "no exit after SIGTERM";
        EXPECT_EQ(status.code, 0) << child_->Err();

        // SIGTERM while the window still waits for the bus.
        server_.ClearRequests();
        Start();
        ASSERT_TRUE(WaitUntil([&] { return StopSignalsBlocked(child_->Pid()); })) << child_->Err();
        std::this_thread::sleep_for(300ms);
        const auto signalled = std::chrono::steady_clock::now();
        child_->Signal(SIGTERM);
        ASSERT_TRUE(child_->WaitForExit(status, 20s)) << "SIGTERM was ignored while the bus was silent";
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 0) << child_->Err();
    }
}

// The bus daemon stalled while the window starts, and going on before its
// close: the window runs without the bus meanwhile, and its close still
// starts the service.
TEST_F(DesktopEndToEnd, ABusSilentAtTheStartAndAnsweringAtTheCloseGetsTheServicesStart) {
    ASSERT_TRUE(services_.Ready());
    bus_.Stall(true);
    Start();
    EXPECT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Software started"); }, 20s))
        << child_->Err();
    ASSERT_TRUE(WaitUntil([&] { return child_->Err().find("did not answer within") != std::string::npos; }, 10s))
        << child_->Err();
    bus_.Stall(false);
    std::vector<std::string> calls;
    child_->Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child_->WaitForExit(status, 20s)) << "no exit after SIGTERM";
    EXPECT_EQ(status.code, 0) << child_->Err();
    EXPECT_TRUE(WaitForCall(services_, calls, kStartCall)) << ::testing::PrintToString(calls) << child_->Err();
}

// The window on an X server that stops answering (stopped with SIGSTOP, as a
// frozen display or a broken SSH tunnel hangs the window's thread): a stop
// signal still ends it within a few seconds with exit 0, starting the service again
// where it had stopped it, and its lock goes with it: the next window runs.
TEST_F(DesktopEndToEnd, AStopSignalEndsTheWindowOnADisplayThatStoppedAnswering) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kNoXvfb;
    ASSERT_TRUE(services_.Ready());
    struct Case {
        const char* what;
        bool shownFirst;
        int signal;
    };
    for (const Case& c : {Case{"frozen before the window connects, SIGHUP", false, SIGHUP},
                          Case{"frozen under the shown window, SIGTERM", true, SIGTERM},
                          Case{"frozen under the shown window, SIGINT", true, SIGINT}}) {
        SCOPED_TRACE(c.what);
        VirtualDisplay display(Root(), VirtualDisplay::Access::Anyone);
        ASSERT_TRUE(display.Running()) << "Xvfb did not start";
        OnDisplay(&display);
        std::vector<std::string> calls;
        if (c.shownFirst) {
            Start();
            ASSERT_TRUE(WaitForCall(services_, calls, kStopCall)) << child_->Err();
            ASSERT_TRUE(WaitUntil([&] { return gym::HasEventStartingWith(server_, "Software started"); }))
                << child_->Err();
            display.Freeze(true);
        } else {
            display.Freeze(true);
            Start();
            ASSERT_TRUE(WaitUntil([&] { return StopSignalsBlocked(child_->Pid()); })) << child_->Err();
        }
        std::this_thread::sleep_for(1s);
        const auto signalled = std::chrono::steady_clock::now();
        child_->Signal(c.signal);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status, 20s)) << "the signal was ignored while the display hung";
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 0) << child_->Err();
        if (c.shownFirst) {
            EXPECT_TRUE(WaitForCall(services_, calls, kStartCall)) << ::testing::PrintToString(calls) << child_->Err();
            EXPECT_EQ(calls, (std::vector<std::string>{kStopCall, kStartCall}));
        } else {
            const std::vector<std::string> made = services_.TakeCalls();
            EXPECT_TRUE(made.empty()) << "the service was never stopped, yet the manager was called: "
                                      << ::testing::PrintToString(made) << child_->Err();
        }
        ExpectANewWindowRuns();
    }
}

// No lock can be taken, and the display stops answering, under the box that
// says so or before the program has even connected to it: a stop signal ends
// the program without its loop, with the refusal's exit code 1, the reason
// is on standard error, and the service was never touched.
TEST_F(DesktopEndToEnd, TheRefusalOnADisplayThatStoppedAnsweringExitsOneOnSigterm) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kNoXvfb;
    ASSERT_TRUE(services_.Ready());
    // The window's lock goes beside the settings file: nothing can be made there.
    const Immutable immutable(SettingsFileIn(Root() / "docs").parent_path());
    if (!immutable.IsSet()) GTEST_SKIP() << "no chattr +i here";
    for (const bool boxShownFirst : {true, false}) {
        SCOPED_TRACE(boxShownFirst ? "frozen under the shown box" : "frozen before the program connects");
        VirtualDisplay display(Root(), VirtualDisplay::Access::Anyone);
        ASSERT_TRUE(display.Running()) << "Xvfb did not start";
        OnDisplay(&display);
        if (!boxShownFirst) display.Freeze(true);
        Start();
        ASSERT_TRUE(WaitUntil([&] { return child_->Err().find("The window cannot start") != std::string::npos; }))
            << child_->Err();
        ExitStatus status;
        if (boxShownFirst) {
            ASSERT_FALSE(child_->WaitForExit(status, 1s)) << "no box was shown: " << child_->Err();
            display.Freeze(true);
        }
        std::this_thread::sleep_for(1s);
        child_->Signal(SIGTERM);
        ASSERT_TRUE(child_->WaitForExit(status, 30s)) << "the signal was ignored while the display hung";
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.code, 1) << child_->Err();
        const std::vector<std::string> made = services_.TakeCalls();
        EXPECT_TRUE(made.empty()) << ::testing::PrintToString(made);
    }
}

// The manager answers the stop only after the window's close has asked for
// the start, and takes the start first (the stop's password prompt was still
// open at SIGTERM): the close starts the service again after that stop, so
// the service is left started.
class DesktopStopAnsweredAfterTheStart : public DesktopEndToEnd {
protected:
    DesktopStopAnsweredAfterTheStart() : DesktopEndToEnd({"--stop=done-after-a-start"}) {}
};

TEST_F(DesktopStopAnsweredAfterTheStart, SigtermLeavesTheServiceStarted) {
    ASSERT_NO_FATAL_FAILURE(SigtermOnceTheStopIsAsked());
    const std::string unit = " Kelvo_Quintar_Interface.service";
    ASSERT_TRUE(WaitUntil([&] { return services_.Taken().size() >= 2; })) << child_->Err();
    std::this_thread::sleep_for(500ms);  // a start sent just before the exit would arrive meanwhile
    EXPECT_EQ(services_.Taken(), (std::vector<std::string>{"StartUnit" + unit, "StopUnit" + unit, "StartUnit" + unit}))
        << "the service is left stopped\n" << child_->Err();
}

// The stop is never answered (a password prompt nobody answers): SIGTERM
// still ends the window within its bound, and the log says what was left.
class DesktopStopNeverAnswered : public DesktopEndToEnd {
protected:
    DesktopStopNeverAnswered() : DesktopEndToEnd({"--stop=never"}) {}
};

TEST_F(DesktopStopNeverAnswered, SigtermEndsTheWindowAndLogsThatTheServiceMayBeLeftStopped) {
    ASSERT_NO_FATAL_FAILURE(SigtermOnceTheStopIsAsked());
    EXPECT_NE(child_->Err().find("has not answered the service's stop in time"), std::string::npos) << child_->Err();
    EXPECT_NE(child_->Err().find("systemctl start Kelvo_Quintar_Interface.service"), std::string::npos)
        << child_->Err();
}

// A display that is named but cannot be reached (root not allowed on the X
// server, as under pkexec): one line and exit 1, not Qt's abort.
TEST(DesktopWithoutDisplay, AnUnreachableDisplayGivesOneLineAndExitOne) {
    const std::map<std::string, std::string> displays[] = {
        {{"DISPLAY", ":4077"}},
        {{"WAYLAND_DISPLAY", "wayland-4077"}},
    };
    for (const auto& display : displays) {
        const std::string err = ErrOfAStartWithoutADisplay(display);
        EXPECT_NE(err.find("cannot open the display"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// An X server that refuses the program (its cookie not given, as for root
// under pkexec): the X library's own lines are kept back, one line remains.
TEST(DesktopWithoutDisplay, AnXServerThatRefusesGivesOneLineAndExitOne) {
    if (!fs::exists(kXvfb)) GTEST_SKIP() << kNoXvfb;
    TempFolder temp;
    VirtualDisplay display(temp.Path(), VirtualDisplay::Access::CookieOnly);
    ASSERT_TRUE(display.Running()) << "Xvfb did not start";
    const std::string err =
        ErrOfAStartWithoutADisplay({{"DISPLAY", display.Name()}, {"XAUTHORITY", (temp.Path() / "none").string()}});
    EXPECT_NE(err.find("cannot open the display (DISPLAY=" + display.Name()), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
