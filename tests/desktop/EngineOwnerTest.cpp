// The window as the desktop's engine owner, with the real engine: the
// start-up chain against the local HTTPS server (ports only after it ends,
// after the second server's chain when one is set, retries every 3000 ms),
// the service's stop before the ports open, device arrivals and removals on
// a temporary sysfs tree with pseudo-terminal ports, and the close.
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <fstream>
#include <filesystem>
#include <optional>
#include <ostream>

#include "engine/kept_results/KeptLocks.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace desktoptest {
namespace {

constexpr const char* kMachinesList = R"([{"id":1,"machine_id":1,"manufacturer":5,"name":"Bike","body":"b"}])";

class EngineOwner : public FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        gym::ServeStartup(server_);
        UseServers(std::nullopt);
    }

    // Points the settings at the test server, and at a second one when given.
    void UseServers(const std::optional<std::string>& second) {
        std::map<std::string, std::string> keys{{"Address", server_.Address()},
                                                {"AuthUsername", "gym"},
                                                {"AuthPassword", "gym-pass"},
                                                {"Greeting", "Hi"},
                                                {"CaCertificateFile", LocalHttpsServer::CaFile()}};
        if (second) {
            keys["SecondaryAddress"] = *second;
            keys["SecondaryUsername"] = "gym2";
            keys["SecondaryPassword"] = "gym2-pass";
        }
        WriteSettings(keys);
    }

    std::size_t Requests(const LocalHttpsServer& server, const std::string& target) const {
        const auto requests = server.Requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
            return r.Target == target;
        }));
    }

    bool StartupEnded() { return RunUntil([&] { return form_->Startup() == nullptr; }); }

    // Her visit of two rides at bikes, 6001 and 6002, each taken when put.
    void ServeHerTwoRides(const gym::Member& member) {
        gym::ServeLogin(server_, member, true);
        server_.SetAnswer("GET", gym::LastVisitTarget(member),
                          {200, "[" + gym::VisitWithBikeExercises(member, {6001, 6002}) + "]"});
        for (const int ride : {6001, 6002}) {
            server_.SetAnswer("PUT", "mach-api/visits_activities/" + std::to_string(ride) + "/", {200, "{}"});
        }
        server_.SetAnswer("PUT", gym::VisitTarget(member), {200, "{}"});
    }

    // The window's port of this name is open and runs, not held elsewhere.
    bool Opened(const std::string& name) const {
        return std::any_of(form_->Ports.begin(), form_->Ports.end(), [&](const auto& port) {
            return port->PortName() == name && !port->PortHeld() && port->Thread() != nullptr;
        });
    }

    // One machine on ttyUSB0: Anna logs in, gets her programme and sends her
    // result.
    void LogInAndSendTheResult() {
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
        MakeForm();
        ASSERT_TRUE(StartupEnded());
        ASSERT_TRUE(line0_.Send(machine::kAnnaProtocol2.Login));
        ASSERT_TRUE(line0_.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));
        ASSERT_TRUE(line0_.Send(machine::kAnnaProtocol2.Result));
    }

    std::vector<std::wstring> Memo1Lines() {
        form_->FlushDebugLines();
        return Lines(form_->Memo1);
    }

    LocalHttpsServer server_;
    PseudoTerminal pty0_;
    PseudoTerminal pty1_;
    machine::MachineLine line0_{pty0_, machine::RunningMainLoop()};
};

TEST_F(EngineOwner, PortsOpenOnlyWhenTheStartupChainHasEnded) {
    server_.SetAnswer("GET", gym::kMachinesTarget, CannedAnswer(200, kMachinesList).After(1500ms));
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(RunUntil([&] { return Requests(server_, gym::kMachinesTarget) == 1; }));
    EXPECT_TRUE(form.Ports.empty()) << "a port opened before the chain ended";

    ASSERT_TRUE(StartupEnded());
    ASSERT_EQ(form.Ports.size(), 1u);
    EXPECT_EQ(form.OpenPorts, (std::vector<std::wstring>{L"ttyUSB0"}));
    EXPECT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    EXPECT_TRUE(RunUntil([&] { return gym::HasEventStartingWith(server_, "Software started"); }));
    EXPECT_EQ(service_->Calls, (std::vector<std::string>{"stop"}));
}

// "Check version" asks every open port's machines for their identification.
TEST_F(EngineOwner, CheckVersionAsksEveryPortForItsIdentification) {
    machine::MachineLine line1{pty1_, machine::RunningMainLoop()};
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB1"), pty1_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_EQ(form.Ports.size(), 2u);
    ASSERT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    ASSERT_TRUE(line1.WaitForLine(machine::kIdentificationRequest, kDeadline));
    line0_.Clear();
    line1.Clear();
    form.Button6->click();
    EXPECT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    EXPECT_TRUE(line1.WaitForLine(machine::kIdentificationRequest, kDeadline));
}

TEST_F(EngineOwner, WithASecondServerThePortsWaitForItsChainToo) {
    LocalHttpsServer second;
    gym::ServeStartup(second, 9);
    second.SetAnswer("GET", gym::kActivitiesTarget, CannedAnswer(200, "[]").After(1500ms));
    UseServers(second.Address());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(RunUntil([&] { return Requests(second, gym::kActivitiesTarget) == 1; }));
    EXPECT_EQ(Requests(server_, gym::kMachinesTarget), 1u) << "the primary chain ran first";
    EXPECT_TRUE(form.SecondaryServerTried());
    EXPECT_TRUE(form.Ports.empty()) << "a port opened before the second server's chain ended";

    ASSERT_TRUE(StartupEnded());
    EXPECT_EQ(form.Ports.size(), 1u);
    EXPECT_EQ(Requests(second, gym::kEquipmentTarget), 1u) << "the second server's chain ran once";
}

// The window asks a failing server again after 3000 ms, and after a pause
// that doubles while it fails the same way (a refused account is not
// hammered by the window either).
TEST_F(EngineOwner, AFailingServerIsAskedAgainAfterAGrowingPauseAndNoPortOpens) {
    server_.SetAnswer("GET", gym::kEquipmentTarget, CannedAnswer(503, "Service Unavailable"));
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(RunUntil([&] { return Requests(server_, gym::kEquipmentTarget) >= 1; }));
    ASSERT_TRUE(RunUntil([&] { return form.TimerTryWebConnect->isActive(); }));
    EXPECT_EQ(form.TimerTryWebConnect->interval(), 3000);
    ASSERT_TRUE(RunUntil([&] { return Requests(server_, gym::kEquipmentTarget) >= 2; }));
    ASSERT_TRUE(RunUntil([&] { return form.TimerTryWebConnect->interval() == 6000; }));
    EXPECT_TRUE(form.TimerTryWebConnect->isActive());
    EXPECT_TRUE(form.Ports.empty());
    EXPECT_NE(form.Startup(), nullptr);

    gym::ServeStartup(server_);
    ASSERT_TRUE(StartupEnded());
    EXPECT_FALSE(form.TimerTryWebConnect->isActive());
    EXPECT_EQ(form.Ports.size(), 1u);
}

// The service holds the folder and its port while its stop runs: the
// window's port opens once the service has let the folder go and what it
// left is read, however the stop's end is heard of (a bus that drops the
// manager's signal says nothing).
TEST_F(EngineOwner, PortsWaitUntilTheServiceHasLetTheFolderGo) {
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    for (const bool endHeard : {true, false}) {
        SCOPED_TRACE(endHeard ? "the manager says the stop ended" : "the stop's end is never heard");
        service_ = std::make_shared<FakeServiceControl>();
        service_->EndStopAtOnce = false;
        StandInService running;
        running.HoldPort(pty0_.SlavePath());
        TForm2& form = MakeForm();
        ASSERT_TRUE(StartupEnded()) << "the start-up chain waited for the service";
        ProcessFor(1200ms);
        EXPECT_TRUE(form.Ports.empty()) << "a port opened while the service still held it";
        running.Stop();
        if (endHeard) service_->EndStop();
        EXPECT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && !form.Ports[0]->PortHeld(); }));
        form_.reset();
    }
}

TEST_F(EngineOwner, AStopJobThatNeverEndsHoldsThePortsNoLongerThanTheLimit) {
    service_->EndStopAtOnce = false;
    // Its ports closed as its stop began; it holds the folder.
    StandInService running;
    options_.ServiceStopLimit = 1500ms;
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1; }));
    EXPECT_TRUE(form.PortsMayOpen());
    EXPECT_TRUE(log_.Saw("the service's stop has not ended in time"));
}

TEST_F(EngineOwner, AccessDeniedAtTheStopIsShownWhileTheStartupGoesOn) {
    service_->StopResult = {ServiceControlOutcome::AccessDenied, 0, "org.freedesktop.DBus.Error.AccessDenied", {}};
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    EXPECT_EQ(notifier_->Texts,
              (std::vector<std::wstring>{L"Unable to stop service! Access Denied! You need to run as Administrator!"}));
    ASSERT_FALSE(notifier_->Open.empty()) << "the box is still open";
    ASSERT_TRUE(StartupEnded()) << "the start-up waited for the box";
    EXPECT_EQ(form.Ports.size(), 1u);
}

// A refused stop left the service running: the close asks for no start and
// says what is true, not "Failed to start service! Error code:5"; a close by
// a signal only logs it.
TEST_F(EngineOwner, AfterARefusedStopTheCloseSaysTheServiceWasLeftRunning) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "closed by a signal" : "Exit");
        notifier_->Texts.clear();
        notifier_->Open.clear();
        service_->Calls.clear();
        closed_ = false;
        service_->StopResult = {ServiceControlOutcome::AccessDenied, 0, "org.freedesktop.DBus.Error.AccessDenied", {}};
        TForm2& form = MakeForm();
        notifier_->DismissOldest();
        notifier_->Texts.clear();
        if (quiet) {
            form.CloseQuietly();
            ASSERT_TRUE(RunUntil([&] { return closed_; }));
            EXPECT_TRUE(notifier_->Texts.empty());
            EXPECT_TRUE(log_.Saw("it was left running, nothing to start"));
        } else {
            form.Button16->click();
            ASSERT_TRUE(RunUntil([&] { return !notifier_->Texts.empty(); }));
            EXPECT_EQ(notifier_->Texts, (std::vector<std::wstring>{kNothingToStartText}));
            notifier_->DismissOldest();
            EXPECT_TRUE(closed_);
        }
        EXPECT_EQ(service_->Calls, (std::vector<std::string>{"stop"})) << "a start was asked for";
        form_.reset();
    }
}

TEST_F(EngineOwner, DeviceArrivalsAndRemovals) {
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_TRUE(form.Ports.empty());

    // Two arrival messages for one adapter give one controller.
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1; }));
    form.Dispatch({WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0});
    ProcessFor(200ms);
    EXPECT_EQ(form.Ports.size(), 1u);
    form.FlushDebugLines();
    EXPECT_GE(CountLines(form.Memo3, L"Device inserted!"), 2u);

    tree_.Plug(FakeAdapter::Ftdi("ttyUSB1"), pty1_.SlavePath());
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 2; }));

    // A memory stick leaves: no controller goes.
    form.Dispatch({WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0});
    EXPECT_EQ(form.Ports.size(), 2u);
    form.FlushDebugLines();
    EXPECT_TRUE(HasLine(form.Memo3, L"Device removed!"));

    // One of two adapters leaves: only its controller goes.
    tree_.Unplug("ttyUSB1");
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1; }));
    EXPECT_EQ(form.Ports[0]->PortName(), "ttyUSB0");
    EXPECT_EQ(form.OpenPorts, (std::vector<std::wstring>{L"ttyUSB0"}));
    std::vector<std::wstring> lines = Memo1Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Found ports to remove:ttyUSB1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Removed port:ttyUSB1"), 1);

    // The last one leaves: everything goes, one line per controller.
    tree_.Unplug("ttyUSB0");
    ASSERT_TRUE(RunUntil([&] { return form.Ports.empty(); }));
    lines = Memo1Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Deleting port index:0"), 1);
    EXPECT_TRUE(form.OpenPorts.empty());
    EXPECT_TRUE(form.FoundPorts.empty());
}

// With the data panel required, a port that does not answer as a panel is
// dropped at start-up but kept, inert, when it arrives later.
TEST_F(EngineOwner, APortFailingThePanelProbeIsDroppedAtStartupButKeptAtArrival) {
    auto keys = std::map<std::string, std::string>{{"Address", server_.Address()},
                                                   {"Greeting", "Hi"},
                                                   {"UseZephraPanelPort", "1"},
                                                   {"CaCertificateFile", LocalHttpsServer::CaFile()}};
    WriteSettings(keys);
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    // The probe runs off the window's thread; its outcome drops the port.
    ASSERT_TRUE(RunUntil([&] { return form.Ports.empty(); }));
    EXPECT_TRUE(form.OpenPorts.empty());

    // The arrival's scan finds both adapters; each is kept, inert.
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB1"), pty1_.SlavePath());
    ASSERT_TRUE(RunUntil([&] {
        return form.Ports.size() == 2 &&
               std::none_of(form.Ports.begin(), form.Ports.end(), [](const auto& port) { return port->Probing(); });
    }));
    EXPECT_EQ(form.OpenPorts, (std::vector<std::wstring>{L"ttyUSB0", L"ttyUSB1"}));
    for (const auto& port : form.Ports) {
        EXPECT_TRUE(port->PanelProbeFailed()) << port->PortName();
        EXPECT_EQ(port->Thread(), nullptr) << port->PortName();
    }
}

// ------------------------------------------------------------------ close

TEST_F(EngineOwner, TheCloseSendsItsEventClosesThePortsAndStartsTheService) {
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_EQ(form.Ports.size(), 1u);
    ASSERT_FALSE(ActiveMachines.empty());
    CloseForm();
    EXPECT_TRUE(form.Ports.empty());
    EXPECT_TRUE(ActiveMachines.empty()) << "the server tables stay";
    EXPECT_EQ(service_->Calls, (std::vector<std::string>{"stop", "start"}));
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Software closed")) << "the close's event was not sent";
    EXPECT_TRUE(notifier_->Texts.empty());
    EXPECT_FALSE(form.isVisible());
}

// The wait for the service's stop ran out and the ports opened all the same:
// a login there waits for what the service leaves (one of her results may
// be among it), and goes on as soon as the stop has ended and that is read.
TEST_F(EngineOwner, ALoginAtAPortOpenedBeforeTheServicesStopEndedWaitsForWhatItLeaves) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    service_->EndStopAtOnce = false;
    options_.ServiceStopLimit = 500ms;
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    StandInService stopping;
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1; }));
    ASSERT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    ASSERT_TRUE(line0_.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(RunUntil([&] { return log_.Saw("waits until the results the program before this one left"); }))
        << ::testing::PrintToString(log_.Lines());
    ProcessFor(500ms);
    EXPECT_EQ(line0_.Count(machine::kAnnaProtocol2.Reply), 0u) << "answered before the service's stop ended";
    EXPECT_EQ(Requests(server_, gym::UserTarget(member)), 0u);

    stopping.Stop();
    service_->EndStop();
    EXPECT_TRUE(line0_.WaitForLine(machine::kAnnaProtocol2.Reply, 3s)) << ::testing::PrintToString(log_.Lines());
    EXPECT_FALSE(log_.Saw("are not taken over after")) << ::testing::PrintToString(log_.Lines());
}

// How many log lines hold the text.
std::size_t LinesSaying(const LogCapture& log, const std::string& text) {
    const std::vector<std::string> lines = log.Lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

constexpr const char* kTakenAsACopy = "not taken a second time";
constexpr const char* kHeldPort = "Port ttyUSB0 is held by another program";

// The service held the port when the window's wait for its stop ran out;
// as it lets the folder go, the port's adapter is out for a moment, and the
// window's try of the port finds no device. The adapter is back before its
// removal is handed on: the controller that found no device goes then, and
// the adapter's return opens the port; the machine is served.
TEST_F(EngineOwner, AHeldPortTriedWhileItsAdapterIsOutOpensOnItsReturn) {
    service_->EndStopAtOnce = false;
    options_.ServiceStopLimit = 300ms;
    settleDelay_ = 1500ms;
    FakeAdapter adapter = FakeAdapter::Ftdi("ttyUSB0");
    adapter.UsbSocket = "1-1.2";
    tree_.Plug(adapter, pty0_.SlavePath());
    StandInService stopping;
    stopping.HoldPort(pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && form.Ports[0]->PortHeld(); }));

    tree_.Unplug("ttyUSB0");
    stopping.Stop();
    ASSERT_TRUE(RunUntil([&] { return log_.Saw("Port ttyUSB0 cannot be opened: error 2"); }))
        << ::testing::PrintToString(log_.Lines());
    line0_.Clear();
    tree_.Plug(adapter, pty0_.SlavePath());
    EXPECT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline)) << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && form.Ports[0]->Thread() != nullptr && !form.Ports[0]->DeviceGone(); }));
}

// Where the copy of the service's last result reaches the window.
struct RunsOnRow {
    const char* Name;
    // The adapter is pulled and plugged back while the service's stop runs on.
    bool PluggedBack;
};

void PrintTo(const RunsOnRow& row, std::ostream* out) { *out << row.Name; }

class ServiceSlowToEnd : public EngineOwner, public testing::WithParamInterface<RunsOnRow> {};

// Her result at the service a moment before its stop, after the window read
// the folder; the machine missed the acknowledgement. The service closes its
// port and is slow to end (it holds the folder past the window's wait): the
// window's port opens meanwhile (or the adapter is plugged back then), and
// the machine's copy is judged on a read of the folder made after that port
// opened: acknowledged, and taken once, through what the service left.
TEST_P(ServiceSlowToEnd, TheMachinesCopyOfItsLastResultIsAcknowledgedAndTakenOnce) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    service_->AnswerStopAtOnce = false;
    service_->EndStopAtOnce = false;
    options_.ServiceStopLimit = 500ms;
    // Back in the same socket, as a gym's cable goes back.
    FakeAdapter adapter = FakeAdapter::Ftdi("ttyUSB0");
    adapter.UsbSocket = "1-1.2";
    tree_.Plug(adapter, pty0_.SlavePath());
    StandInService stopping;
    stopping.HoldPort(pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ProcessFor(300ms);

    stopping.Acknowledge(machine::kAnnaProtocol2.Result, "ttyUSB0");
    stopping.LetThePortsGo();
    std::exchange(service_->PendingStopAnswer, {})(service_->StopResult);
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && !form.Ports[0]->PortHeld() && form.Ports[0]->Thread() != nullptr; }));
    ASSERT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    if (GetParam().PluggedBack) {
        tree_.Unplug("ttyUSB0");
        ASSERT_TRUE(RunUntil([&] { return form.Ports.empty(); }));
        line0_.Clear();
        tree_.Plug(adapter, pty0_.SlavePath());
        ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && !form.Ports[0]->PortHeld() && form.Ports[0]->Thread() != nullptr; }));
        ASSERT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    }
    ASSERT_FALSE(form.HandOverState().BookWhole()) << "the service's stop ended meanwhile";

    ASSERT_TRUE(line0_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line0_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return log_.Saw(kTakenAsACopy); }, 5s)) << ::testing::PrintToString(log_.Lines());

    stopping.Stop();
    service_->EndStop();
    ASSERT_TRUE(RunUntil([&] { return Requests(server_, gym::VisitTarget(member)) == 1; }))
        << ::testing::PrintToString(log_.Lines());
    ProcessFor(500ms);
    EXPECT_EQ(Requests(server_, gym::ActivityTarget(member)), 1u) << ::testing::PrintToString(log_.Lines());
    EXPECT_EQ(LinesSaying(log_, kTakenAsACopy), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ports, ServiceSlowToEnd,
                         testing::Values(RunsOnRow{"TheStartupsPort", false}, RunsOnRow{"AnAdapterPluggedBack", true}),
                         [](const testing::TestParamInfo<RunsOnRow>& info) { return std::string(info.param.Name); });

// What the service did after the window's call for its stop ran out, before
// the password prompt was answered and it stopped.
struct LatePromptRow {
    const char* Name;
    // She logged in again at her machine there: her next ride, of the very
    // same bytes, is a result of its own.
    bool HerLoginThere;
};

void PrintTo(const LatePromptRow& row, std::ostream* out) { *out << row.Name; }

class PromptAnsweredAfterTheCallRanOut : public EngineOwner, public testing::WithParamInterface<LatePromptRow> {};

// The window's call for the stop ran out; the service runs on, holding her
// port, and acknowledges her result there (the machine misses the
// acknowledgement). No port is opened or tried while the service holds the
// folder, however long that lasts (no tries to run out), not even one
// plugged in meanwhile, which the service serves. Then the prompt is
// answered: the service stops, the window reads what it left and opens the
// ports, and what the machine sends next is judged on that: a copy, or her
// next ride after her login there.
TEST_P(PromptAnsweredAfterTheCallRanOut, TheServicesPortOpensOnceItLetGoAndItsLastResultIsKnown) {
    const gym::Member member;
    ServeHerTwoRides(member);
    service_->StopResult = {ServiceControlOutcome::TimedOut, 1053, "org.freedesktop.DBus.Error.NoReply", {}};
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    StandInService running;
    running.HoldPort(pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_TRUE(RunUntil([&] { return log_.Saw("not answered within the call's time"); }));

    running.Acknowledge(machine::kAnnaProtocol2.Result, "ttyUSB0");
    if (GetParam().HerLoginThere) running.AcceptLogin(machine::kAnnaProtocol2.Login, "ttyUSB0");
    // An adapter plugged in meanwhile is the running service's to serve
    // too: the window does not race it for the machines.
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB1"), pty1_.SlavePath());
    ProcessFor(2500ms);
    EXPECT_TRUE(form.Ports.empty()) << "a port opened beside the running service";
    EXPECT_EQ(LinesSaying(log_, kHeldPort), 0u) << "tried while the service held it";

    running.Stop();
    ASSERT_TRUE(RunUntil([&] { return Opened("ttyUSB0") && Opened("ttyUSB1"); }))
        << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(form.HandOverState().LetGoSeen()) << ::testing::PrintToString(log_.Lines());
    ASSERT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    ASSERT_TRUE(line0_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line0_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    const std::string second = "mach-api/visits_activities/6002/";
    if (GetParam().HerLoginThere) {
        ASSERT_TRUE(RunUntil([&] { return Requests(server_, second) == 1; })) << ::testing::PrintToString(log_.Lines());
        EXPECT_FALSE(log_.Saw(kTakenAsACopy));
    } else {
        ASSERT_TRUE(RunUntil([&] { return log_.Saw(kTakenAsACopy); })) << ::testing::PrintToString(log_.Lines());
    }
    // The service's result, taken over, on her first ride.
    ASSERT_TRUE(RunUntil([&] { return Requests(server_, "mach-api/visits_activities/6001/") == 1; }))
        << ::testing::PrintToString(log_.Lines());
    ProcessFor(500ms);
    EXPECT_EQ(Requests(server_, second), GetParam().HerLoginThere ? 1u : 0u);
    EXPECT_EQ(Requests(server_, "mach-api/visits_activities/6001/"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    WhatTheServiceDid, PromptAnsweredAfterTheCallRanOut,
    testing::Values(LatePromptRow{"HerResultMissedByTheMachine", false},
                    LatePromptRow{"HerResultThenHerLoginThere", true}),
    [](const testing::TestParamInfo<LatePromptRow>& info) { return std::string(info.param.Name); });

// How the service comes to hold the folder after the window read what it
// left, while the window's call for the stop has run out (its prompt open).
struct BackRow {
    const char* Name;
    // It ran when the window opened and crashed (the manager starts it
    // again); else it was still starting and takes the folder only now.
    bool RanAndCrashed;
};

void PrintTo(const BackRow& row, std::ostream* out) { *out << row.Name; }

class TheServiceHoldsTheFolderAgain : public EngineOwner, public testing::WithParamInterface<BackRow> {};

// The window has read the folder and opened her port when the service takes
// the folder (again); an adapter plugged in then is the service's, which
// acknowledges her result there (the machine misses the acknowledgement).
// The window neither opens nor tries that port while the service holds the
// folder; once the prompt is answered and the service stops, it reads what
// the service left before it opens it: her machine's copy is acknowledged
// and taken nowhere, her result once on her ride.
TEST_P(TheServiceHoldsTheFolderAgain, ItsPortsWaitAndTheirCopiesAreKnown) {
    const gym::Member member;
    ServeHerTwoRides(member);
    service_->StopResult = {ServiceControlOutcome::TimedOut, 1053, "org.freedesktop.DBus.Error.NoReply", {}};
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    auto before = std::make_unique<StandInService>();
    if (GetParam().RanAndCrashed) {
        before->HoldPort(pty0_.SlavePath());
    } else {
        before.reset();
    }
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    ASSERT_TRUE(RunUntil([&] { return log_.Saw("not answered within the call's time"); }));
    before.reset();
    ASSERT_TRUE(RunUntil([&] { return Opened("ttyUSB0") && form.HandOverState().BookWhole(); }))
        << ::testing::PrintToString(log_.Lines());

    StandInService again;
    EXPECT_TRUE(RunUntil([&] { return !form.HandOverState().BookWhole(); }))
        << "the service holding the folder again went unseen\n" << ::testing::PrintToString(log_.Lines());
    EXPECT_FALSE(form.HandOverState().LetGoSeen());
    again.HoldPort(pty1_.SlavePath());
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB1"), pty1_.SlavePath());
    again.Acknowledge(machine::kAnnaProtocol2.Result, "ttyUSB1");
    ProcessFor(2500ms);
    EXPECT_FALSE(Opened("ttyUSB1")) << "a port opened beside the running service";
    EXPECT_EQ(LinesSaying(log_, "Port ttyUSB1 is held by another program"), 0u) << "tried while the service held it";

    again.Stop();
    ASSERT_TRUE(RunUntil([&] { return Opened("ttyUSB1"); })) << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(form.HandOverState().LetGoSeen());
    machine::MachineLine line1{pty1_, machine::RunningMainLoop()};
    ASSERT_TRUE(line1.WaitForLine(machine::kIdentificationRequest, kDeadline));
    ASSERT_TRUE(line1.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line1.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return log_.Saw(kTakenAsACopy); })) << ::testing::PrintToString(log_.Lines());
    ASSERT_TRUE(RunUntil([&] { return Requests(server_, "mach-api/visits_activities/6001/") == 1; }))
        << ::testing::PrintToString(log_.Lines());
    ProcessFor(500ms);
    EXPECT_EQ(Requests(server_, "mach-api/visits_activities/6001/"), 1u);
    EXPECT_EQ(Requests(server_, "mach-api/visits_activities/6002/"), 0u) << ::testing::PrintToString(log_.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    DuringThePrompt, TheServiceHoldsTheFolderAgain,
    testing::Values(BackRow{"StartedAgainAfterACrash", true}, BackRow{"StartedOnlyAfterTheWindowOpened", false}),
    [](const testing::TestParamInfo<BackRow>& info) { return std::string(info.param.Name); });

// The wait for the service's stop ran out and its stop runs on (it never
// ends here): a port the start-up finds only after that, and an adapter
// plugged in later, open all the same; they do not wait for the stop.
TEST_F(EngineOwner, PortsFoundAfterTheWaitForTheStopRanOutOpenWhileItRunsOn) {
    service_->EndStopAtOnce = false;
    options_.ServiceStopLimit = 300ms;
    server_.SetAnswer("GET", gym::kMachinesTarget, CannedAnswer(200, kMachinesList).After(1500ms));
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(RunUntil([&] { return form.PortsMayOpen(); }));
    EXPECT_NE(form.Startup(), nullptr) << "the start-up ended before the wait ran out";
    ASSERT_TRUE(StartupEnded());
    EXPECT_TRUE(RunUntil([&] { return form.Ports.size() == 1; })) << "the start-up's port waits for the stop";
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB1"), pty1_.SlavePath());
    EXPECT_TRUE(RunUntil([&] { return form.Ports.size() == 2; })) << "a plugged-in adapter waits for the stop";
}

TEST_F(EngineOwner, ClosingWhileTheStartupStillRetriesEndsTheChainAndStartsTheService) {
    server_.SetAnswer("GET", gym::kEquipmentTarget, CannedAnswer(503, "Service Unavailable"));
    TForm2& form = MakeForm();
    ASSERT_TRUE(RunUntil([&] { return form.TimerTryWebConnect->isActive(); }));
    CloseForm();
    EXPECT_EQ(form.Startup(), nullptr);
    EXPECT_FALSE(form.TimerTryWebConnect->isActive());
    EXPECT_EQ(service_->Calls, (std::vector<std::string>{"stop", "start"}));
    EXPECT_FALSE(gym::HasEventStartingWith(server_, "Software closed")) << "no equipment record was read";
}

// A result acknowledged on the line but not yet taken from the port when the
// window closes: the close hands it to the member's link, which delivers it
// before the program ends.
TEST_F(EngineOwner, TheCloseDeliversAResultAcknowledgedToTheMachine) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    ASSERT_NO_FATAL_FAILURE(LogInAndSendTheResult());
    TForm2& form = *form_;
    // Waiting without the main loop: the port's notice stays queued.
    machine::MachineLine quiet(pty0_, machine::Polling());
    ASSERT_TRUE(quiet.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty());

    form.Button16->click();
    ASSERT_TRUE(RunUntil([&] { return closed_; }));
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), 1u) << "the result was lost";
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size(), 1u);
    EXPECT_TRUE(gym::HasEventStartingWith(server_, "Exercise ended! "));
}

// Anna rode at bike 01 (on ttyUSB1) while the service had just been started
// again, and the server was out when her result came: the service keeps it,
// waiting for her member's lookup, when the window opens. The server is
// back; the service's stop ends and she taps her card at once at bike 02 in
// the window (ttyUSB0). Her first ride goes on her first exercise, her login
// is handed her second, her ride there goes on it, and her visit is closed
// once, after both.
TEST_F(EngineOwner, AResultTheServiceLeftWaitingIsSettledBeforeHerLoginAtTheWindow) {
    const gym::Member anna;
    const std::string secondRide = "mach-api/visits_activities/6003/";
    const std::string login02 = "$02L204D3C2B1A0100\r";
    const std::string ride02 = "$02R204D3C2B1A01T02080012330082X02001E78325A003C7A345800\r";
    const std::string ride02Pulse = R"("avg_hr":130)";
    gym::ServeLogin(server_, anna, true);
    gym::ServeResultUpload(server_, anna);
    server_.SetAnswer("GET", gym::LastVisitTarget(anna),
                      {200, "[" + gym::VisitWithBikeExercises(anna, {anna.VisitActivityId, 6003}) + "]"});
    server_.SetAnswer("PUT", secondRide, {200, R"({"id":6003})"});

    // The service, running: her result as bike 01 sent it.
    auto service = std::make_unique<ResultSpool>(ResultSpool::PlaceBesideSettings(),
                                                 [](const std::vector<UploadStep>&) {});
    const UploadStep waiting = CommunicationCtrl::AcknowledgedFrameStep(
        MachineFrame{machine::kAnnaProtocol2.Result, 2}, "0101", PortIdentity{"ttyUSB1", ""});
    ASSERT_FALSE(service->KeepAcknowledged(waiting).empty());

    service_->EndStopAtOnce = false;
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty0_.SlavePath());
    TForm2& form = MakeForm();
    ASSERT_TRUE(StartupEnded());
    // The service ends, then its stop job.
    service.reset();
    service_->EndStop();
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1; }));
    ASSERT_TRUE(line0_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    ASSERT_TRUE(line0_.Send(login02));
    ASSERT_TRUE(RunUntil([&] {
        const auto lines = line0_.Lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("$02P2", 0) == 0; });
    })) << ::testing::PrintToString(log_.Lines());
    ASSERT_TRUE(line0_.Send(ride02));
    ASSERT_TRUE(RunUntil([&] { return gym::BodiesOf(server_, "PUT", gym::VisitTarget(anna)).size() == 1; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << ::testing::PrintToString(log_.Lines());
    ProcessFor(1500ms);

    const std::vector<std::string> first = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(anna));
    const std::vector<std::string> second = gym::BodiesOf(server_, "PUT", secondRide);
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(gym::LinkRequests(server_));
    ASSERT_EQ(second.size(), 1u) << ::testing::PrintToString(gym::LinkRequests(server_));
    EXPECT_EQ(first[0].find(ride02Pulse), std::string::npos) << "her ride at bike 02 went on her first exercise";
    EXPECT_NE(second[0].find(ride02Pulse), std::string::npos) << "her ride at bike 01 went on her second exercise";
    const auto requests = gym::LinkRequests(server_);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::make_pair(std::string("PUT"), gym::VisitTarget(anna))), 1);
    EXPECT_EQ(requests.back(), std::make_pair(std::string("PUT"), gym::VisitTarget(anna)))
        << "the visit was closed before one of her exercises was taken: " << ::testing::PrintToString(requests);
}

// The window's close: what it could not deliver, and the memories of what it
// took, are on disk and its folder let go before the service's start is
// asked, so the service takes them over at its first look.
TEST_F(EngineOwner, TheServiceIsStartedOnlyOnceTheWindowsResultsAreOnDiskAndLetGo) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(500, R"({"detail":"error"})"));
    std::vector<std::string> atStart;
    service_->OnStart = [&] {
        const std::filesystem::path kept = ResultSpool::FolderBesideSettings();
        for (const auto& entry : std::filesystem::directory_iterator(kept)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".result")) {
                atStart.push_back(name);
            } else if (name.ends_with(".lock")) {
                std::ifstream in(entry.path());
                atStart.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
            }
        }
    };
    ASSERT_NO_FATAL_FAILURE(LogInAndSendTheResult());
    ASSERT_TRUE(RunUntil([&] { return !gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).empty(); }));
    CloseForm();
    ASSERT_EQ(service_->Calls, (std::vector<std::string>{"stop", "start"}));
    ASSERT_EQ(atStart.size(), 2u) << ::testing::PrintToString(atStart);
    EXPECT_EQ(std::count(atStart.begin(), atStart.end(), std::string(kept::kLockReleased)), 1)
        << "the window still held its folder: " << ::testing::PrintToString(atStart);
}

// A server that hangs on the result: the close gives it the engine's limit
// and no more, and says what it dropped.
TEST_F(EngineOwner, AHangingServerHoldsTheCloseNoLongerThanTheEngineLimit) {
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    server_.SetAnswer("PUT", gym::ActivityTarget(member), CannedAnswer(200, "{}").After(60s));
    options_.EngineStopLimit = 2s;
    ASSERT_NO_FATAL_FAILURE(LogInAndSendTheResult());
    TForm2& form = *form_;
    ASSERT_TRUE(RunUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size() == 1; }));

    const auto started = std::chrono::steady_clock::now();
    form.Button16->click();
    ASSERT_TRUE(RunUntil([&] { return closed_; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
    EXPECT_EQ(service_->Calls, (std::vector<std::string>{"stop", "start"}));
}

struct StartCase {
    const char* what;
    ServiceControlResult result;
    const wchar_t* shown;  // nullptr: nothing
};

TEST_F(EngineOwner, AFailedStartIsShownAndTheProgramEndsWhenItIsDismissed) {
    const StartCase cases[] = {
        {"done", {ServiceControlOutcome::Done, 0, {}, {}}, nullptr},
        {"not installed", {ServiceControlOutcome::NotInstalled, 0, "org.freedesktop.systemd1.NoSuchUnit", {}}, nullptr},
        {"access denied", {ServiceControlOutcome::AccessDenied, 0, "org.freedesktop.DBus.Error.AccessDenied", {}},
         L"Failed to start service! Error code:5"},
        {"other failure", {ServiceControlOutcome::Failed, 1056, "org.freedesktop.systemd1.JobFailed", {}},
         L"Failed to start service! Error code:1056"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        notifier_->Texts.clear();
        notifier_->Open.clear();
        closed_ = false;
        service_->StartResult = c.result;
        MakeForm();
        if (!c.shown) {
            CloseForm();
            EXPECT_TRUE(notifier_->Texts.empty());
        } else {
            form_->Button16->click();
            ASSERT_TRUE(RunUntil([&] { return !notifier_->Texts.empty(); }));
            EXPECT_EQ(notifier_->Texts, (std::vector<std::wstring>{c.shown}));
            ProcessFor(200ms);
            EXPECT_FALSE(closed_) << "the program ended under the box";
            notifier_->DismissOldest();
            EXPECT_TRUE(closed_);
        }
        form_.reset();
    }
    EXPECT_TRUE(log_.Saw("org.freedesktop.systemd1.JobFailed")) << "the bus error is not in the log";
}

TEST_F(EngineOwner, AManagerThatNeverAnswersTheStartHoldsTheCloseOnlyAFewSeconds) {
    service_->AnswerStartAtOnce = false;
    options_.ServiceStartLimit = 1000ms;
    MakeForm();
    const auto started = std::chrono::steady_clock::now();
    CloseForm();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(log_.Saw("has not answered the start in time"));
}

// The stop's call ran out of time (no reply: a password prompt still open),
// before the close or while it waits. Where the service did not stop while
// the window was open, the manager may still take that stop after the
// close's start: the close says the service may be left stopped and how to
// start it. Where the window saw the service let the folder go (the prompt
// answered after the call ran out), it did stop, and the close's start
// brought it back: nothing of the kind is said.
TEST_F(EngineOwner, AStopWhoseCallRanOutOfTimeIsSaidToMayLeaveTheServiceStopped) {
    const ServiceControlResult noReply{ServiceControlOutcome::TimedOut, 1053, "org.freedesktop.DBus.Error.NoReply", {}};
    const std::string leftStopped = "did not stop while the window was open";
    struct Case {
        const char* what;
        bool duringTheClose;
        bool serviceStopped;
    };
    for (const Case& c : {Case{"ran out before the close", false, false},
                          Case{"ran out during the close", true, false},
                          Case{"ran out, then the prompt was answered before the close", false, true}}) {
        SCOPED_TRACE(c.what);
        const auto said = [&] {
            const std::vector<std::string> lines = log_.Lines();
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.find(leftStopped) != std::string::npos; });
        };
        const auto saidBefore = said();
        closed_ = false;
        service_->AnswerStopAtOnce = false;
        service_->EndStopAtOnce = false;
        auto running = std::make_unique<StandInService>();
        MakeForm();
        ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(service_->PendingStopAnswer); }));
        if (!c.duringTheClose) std::exchange(service_->PendingStopAnswer, {})(noReply);
        if (c.serviceStopped) {
            // Seen holding the folder first (the window's look at its start).
            ASSERT_TRUE(RunUntil([&] { return KeptLockCount() == 2; }));
            ProcessFor(500ms);
            running.reset();
            ASSERT_TRUE(RunUntil([&] { return form_->HandOverState().LetGoSeen(); }));
        }
        form_->Button16->click();
        if (c.duringTheClose) {
            EXPECT_FALSE(RunUntil([&] { return closed_; }, 500ms)) << "the close did not wait for the stop";
            std::exchange(service_->PendingStopAnswer, {})(noReply);
        }
        ASSERT_TRUE(RunUntil([&] { return closed_; }));
        EXPECT_EQ(said(), saidBefore + (c.serviceStopped ? 0 : 1));
        form_.reset();
    }
}

// The close waits long for a start a password prompt holds up; a signal
// meanwhile ends it within the quiet limit.
TEST_F(EngineOwner, ASignalCutsTheLongWaitForTheStartShort) {
    service_->AnswerStartAtOnce = false;
    options_.QuietServiceStartLimit = 500ms;
    MakeForm();
    form_->Button16->click();
    EXPECT_FALSE(RunUntil([&] { return closed_; }, 4s)) << "the close did not wait for the start";
    const auto signalled = std::chrono::steady_clock::now();
    form_->CloseQuietly();
    ASSERT_TRUE(RunUntil([&] { return closed_; }));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_TRUE(notifier_->Texts.empty());
}

// A signal's close: nobody reads a box, the failure goes to the log.
TEST_F(EngineOwner, AQuietCloseShowsNothingAndLogsTheFailure) {
    service_->StartResult = {ServiceControlOutcome::Failed, 1056, "org.freedesktop.systemd1.JobFailed", {}};
    TForm2& form = MakeForm();
    form.CloseQuietly();
    ASSERT_TRUE(RunUntil([&] { return closed_; }));
    EXPECT_TRUE(notifier_->Texts.empty());
    EXPECT_TRUE(log_.Saw("starting the service failed: error code 1056, org.freedesktop.systemd1.JobFailed"));
}

// A signal while the failure's box waits for the user: the program ends.
TEST_F(EngineOwner, ASignalEndsTheProgramUnderAnOpenFailureBox) {
    service_->StartResult = {ServiceControlOutcome::AccessDenied, 0, "org.freedesktop.DBus.Error.AccessDenied", {}};
    TForm2& form = MakeForm();
    form.Button16->click();
    ASSERT_TRUE(RunUntil([&] { return !notifier_->Open.empty(); }));
    ASSERT_FALSE(closed_);
    form.CloseQuietly();
    EXPECT_TRUE(closed_);
}

}  // namespace
}  // namespace desktoptest
