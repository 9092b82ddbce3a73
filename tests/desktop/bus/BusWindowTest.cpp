// The window's service control and power lines over a private system bus:
// StopUnit at start and StartUnit at close as systemctl asks them, the
// manager's refusals and a failed start job shown as the window shows them,
// a close that waits out a slow start, ports that open when the service lets
// them go, and neither a missing bus nor a silent manager holding up the
// window.
#include <QPushButton>

#include <optional>

#include "engine/machine_link/Cserialcommctrl.h"
#include "platform/bus/SystemBus.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "tests/support/dbus/FakeSystemServices.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/dbus/QtDBusTsanSuppressions.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/ForeignPortLock.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace desktoptest {
namespace {

const std::string kUnit = "Kelvo_Quintar_Interface.service";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

class BusWindow : public FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        ASSERT_FALSE(bus_.Address().empty());
        ASSERT_TRUE(manager_.Ready());
        ASSERT_TRUE(logind_.Ready());
    }
    std::vector<std::string> Methods() const {
        std::vector<std::string> methods;
        for (const FakeManagerCall& call : manager_.Calls()) {
            methods.push_back(call.Method);
            EXPECT_EQ(call.Unit, kUnit);
            EXPECT_EQ(call.Mode, "replace");
            EXPECT_TRUE(call.InteractiveAuthorizationAllowed);
        }
        return methods;
    }

    PrivateSystemBus bus_;
    FakeSystemdManager manager_;
    FakeLogind logind_;
};

struct ManagerCase {
    const char* what;
    FakeAnswer stop;
    FakeAnswer start;
    std::vector<std::wstring> shown;
    // A refused stop left the service running: no start is asked for.
    bool startAsked = true;
};

TEST_F(BusWindow, TheManagersAnswersAreShownAsTheWindowShowsThem) {
    const ManagerCase cases[] = {
        {"done", FakeAnswer::Job(), FakeAnswer::Job(), {}},
        {"no such unit", FakeAnswer::Error("org.freedesktop.systemd1.NoSuchUnit"),
         FakeAnswer::Error("org.freedesktop.systemd1.NoSuchUnit"), {}},
        {"access denied", FakeAnswer::Error(kAccessDenied), FakeAnswer::Error(kAccessDenied),
         {L"Unable to stop service! Access Denied! You need to run as Administrator!", kNothingToStartText},
         false},
        {"masked unit", FakeAnswer::Job(), FakeAnswer::Error("org.freedesktop.systemd1.UnitMasked"),
         {L"Failed to start service! Error code:1058"}},
        // The manager took the start, but the unit's program failed.
        {"start job failed", FakeAnswer::Job(), FakeAnswer::Job(200ms).EndingWith("failed"),
         {L"Failed to start service! Error code:1066"}},
        {"start job timed out", FakeAnswer::Job(), FakeAnswer::Job(200ms).EndingWith("timeout"),
         {L"Failed to start service! Error code:1053"}},
    };
    for (const ManagerCase& c : cases) {
        SCOPED_TRACE(c.what);
        manager_.AnswerStopUnit(c.stop);
        manager_.AnswerStartUnit(c.start);
        const std::size_t callsBefore = manager_.Calls().size();
        notifier_->Texts.clear();
        notifier_->Open.clear();
        closed_ = false;
        options_.Service = std::make_shared<BusServiceControl>();
        options_.Messages = notifier_;
        options_.Closed = [this] { closed_ = true; };
        form_ = std::make_unique<TForm2>(options_);
        ASSERT_TRUE(RunUntil([&] { return form_->PortsMayOpen(); }));
        ProcessFor(100ms);
        form_->Button16->click();
        ASSERT_TRUE(RunUntil([&] { return closed_ || (!notifier_->Open.empty() && notifier_->Texts.size() == c.shown.size()); }));
        while (!closed_ && !notifier_->Open.empty()) {
            notifier_->DismissOldest();
            ProcessFor(50ms);
        }
        ASSERT_TRUE(RunUntil([&] { return closed_; }));
        EXPECT_EQ(notifier_->Texts, c.shown);
        const std::vector<std::string> methods = Methods();
        EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(callsBefore), methods.end()),
                  (c.startAsked ? std::vector<std::string>{"StopUnit", "StartUnit"}
                                : std::vector<std::string>{"StopUnit"}));
        form_.reset();
    }
    EXPECT_TRUE(log_.Saw("org.freedesktop.systemd1.UnitMasked"));
    EXPECT_TRUE(log_.Saw("starting the service failed: error code 1066, systemd's result \"failed\""));
}

// A password prompt keeps the manager's answer to the start for seconds: the
// close waits for it and for the start job, then ends without a message.
TEST_F(BusWindow, TheCloseWaitsForALateStartAnswerAndItsJob) {
    manager_.AnswerStartUnit(FakeAnswer::Job(500ms).AnsweredAfter(4s));
    options_.Service = std::make_shared<BusServiceControl>();
    options_.Messages = notifier_;
    options_.Closed = [this] { closed_ = true; };
    form_ = std::make_unique<TForm2>(options_);
    ASSERT_TRUE(RunUntil([&] { return form_->PortsMayOpen(); }));
    const auto closing = std::chrono::steady_clock::now();
    form_->Button16->click();
    ASSERT_TRUE(RunUntil([&] { return closed_; }));
    EXPECT_GE(std::chrono::steady_clock::now() - closing, 4400ms) << "the close left before the start had ended";
    EXPECT_EQ(Methods(), (std::vector<std::string>{"StopUnit", "StartUnit"}));
    EXPECT_TRUE(notifier_->Texts.empty());
    EXPECT_FALSE(log_.Saw("in time"));
}

// Ports of a real start-up: the gym server, a machine on ttyUSB0.
class BusWindowPorts : public BusWindow {
protected:
    void SetUp() override {
        BusWindow::SetUp();
        gym::ServeStartup(server_);
        WriteSettings({{"Address", server_.Address()},
                       {"AuthUsername", "gym"},
                       {"AuthPassword", "gym-pass"},
                       {"Greeting", "Hi"},
                       {"CaCertificateFile", LocalHttpsServer::CaFile()}});
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty_.SlavePath());
    }
    TForm2& MakeBusForm() {
        options_.Service = std::make_shared<BusServiceControl>();
        options_.Messages = notifier_;
        options_.Closed = [this] { closed_ = true; };
        form_ = std::make_unique<TForm2>(options_);
        return *form_;
    }
    bool PortHeld() const { return form_->Ports.size() == 1 && form_->Ports[0]->PortHeld(); }

    LocalHttpsServer server_;
    PseudoTerminal pty_;
    machine::MachineLine line_{pty_, machine::RunningMainLoop()};
};

// The stop is answered late (a prompt) and its job outlasts the wait, the
// service holding the folder and the port until then: the wait counts from
// the answer, the port opened at its end fails, and opens when the stop job
// ends (not tried meanwhile).
TEST_F(BusWindowPorts, APortTheServiceHeldOpensWhenTheStopJobEnds) {
    manager_.AnswerStopUnit(FakeAnswer::JobNeverRemoved().AnsweredAfter(2s));
    options_.ServiceStopLimit = 1500ms;
    // It holds the folder of kept results and the port.
    std::optional<StandInService> service(std::in_place);
    service->HoldPort(pty_.SlavePath());
    const auto started = std::chrono::steady_clock::now();
    TForm2& form = MakeBusForm();
    ASSERT_TRUE(RunUntil([&] { return form.Startup() == nullptr; }));
    const auto answerAndWait = std::chrono::duration_cast<std::chrono::milliseconds>(
        3000ms - (std::chrono::steady_clock::now() - started));
    EXPECT_FALSE(RunUntil([&] { return !form.Ports.empty(); }, answerAndWait))
        << "the wait was counted from the call, not from the answer";
    ASSERT_TRUE(RunUntil([&] { return PortHeld(); })) << "the wait's end opens the port all the same";
    EXPECT_TRUE(log_.Saw("the service's stop has not ended in time"));
    ProcessFor(1500ms);
    EXPECT_TRUE(PortHeld()) << "tried again while the stop job still ran";

    service.reset();
    manager_.EmitJobRemoved("/org/freedesktop/systemd1/job/1", kUnit, "done");
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && !form.Ports[0]->PortHeld(); }));
    EXPECT_EQ(form.OpenPorts, (std::vector<std::wstring>{L"ttyUSB0"}));
    EXPECT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline)) << "the machine gets no frames";
}

// Without a stop job (the service is not installed here) a port another
// program holds is tried again with a back-off until it is free.
TEST_F(BusWindowPorts, WithoutAStopJobAHeldPortIsTriedAgainUntilFree) {
    manager_.AnswerStopUnit(FakeAnswer::Error("org.freedesktop.systemd1.NoSuchUnit"));
    std::optional<ForeignPortLock> other(std::in_place, pty_.SlavePath());
    ASSERT_TRUE(other->Held());
    TForm2& form = MakeBusForm();
    ASSERT_TRUE(RunUntil([&] { return PortHeld(); }));
    ProcessFor(1500ms);
    other.reset();
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && !form.Ports[0]->PortHeld(); }, 10s));
    EXPECT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
    EXPECT_TRUE(notifier_->Texts.empty());
}

// With the data panel required, the probe of a port another program holds
// cannot tell a panel from no panel: the port counts as held, not as no
// panel, and is probed again once free.
TEST_F(BusWindowPorts, WithTheDataPanelRequiredAHeldPortIsProbedAgainWhenFree) {
    WriteSettings({{"Address", server_.Address()},
                   {"Greeting", "Hi"},
                   {"UseZephraPanelPort", "1"},
                   {"CaCertificateFile", LocalHttpsServer::CaFile()}});
    manager_.AnswerStopUnit(FakeAnswer::Error("org.freedesktop.systemd1.NoSuchUnit"));
    std::optional<ForeignPortLock> other(std::in_place, pty_.SlavePath());
    ASSERT_TRUE(other->Held());
    TForm2& form = MakeBusForm();
    ASSERT_TRUE(RunUntil([&] { return PortHeld(); })) << "a held port was dropped as no panel";
    EXPECT_FALSE(form.Ports[0]->PanelProbeFailed());
    // Between two tries of the back-off (after 1 s, then 2 s later).
    ProcessFor(1500ms);
    other.reset();
    const std::string panelAnswer = "$01IF0000300\r";
    ASSERT_TRUE(line_.Send(panelAnswer));
    ASSERT_TRUE(pty_.WaitInputQueued(panelAnswer.size(), kDeadline));
    ASSERT_TRUE(RunUntil([&] { return form.Ports.size() == 1 && form.Ports[0]->Thread() != nullptr; }, 10s));
    EXPECT_FALSE(form.Ports[0]->PortHeld());
    EXPECT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
}

TEST_F(BusWindow, WithoutABusNothingIsShownAndNothingWaits) {
    ScopedSystemBusAddress absent(bus_.AbsentAddress());
    options_.Service = std::make_shared<BusServiceControl>();
    options_.Messages = notifier_;
    options_.Closed = [this] { closed_ = true; };
    form_ = std::make_unique<TForm2>(options_);
    EXPECT_TRUE(RunUntil([&] { return form_->PortsMayOpen(); }, 2s)) << "the ports waited for a stop";
    CloseForm();
    EXPECT_TRUE(notifier_->Texts.empty());
    EXPECT_TRUE(manager_.Calls().empty());
}

// The ports wait for the stop's answer no longer than the call's time-out;
// the close waits no longer than its own limit.
TEST_F(BusWindow, AManagerThatNeverAnswersHoldsNeitherTheWindowNorItsClose) {
    manager_.AnswerStopUnit(FakeAnswer::Never());
    manager_.AnswerStartUnit(FakeAnswer::Never());
    options_.ServiceStopLimit = 1500ms;
    options_.ServiceStartLimit = 1500ms;
    ServiceControlOptions bus;
    bus.CallTimeout = 2500ms;
    options_.Service = std::make_shared<BusServiceControl>(bus);
    options_.Messages = notifier_;
    options_.Closed = [this] { closed_ = true; };
    const auto started = std::chrono::steady_clock::now();
    form_ = std::make_unique<TForm2>(options_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the window waited for the manager";
    ASSERT_TRUE(RunUntil([&] { return manager_.Calls().size() == 1; }));
    ASSERT_TRUE(RunUntil([&] { return form_->PortsMayOpen(); }, 10s));
    const auto closing = std::chrono::steady_clock::now();
    CloseForm();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
    EXPECT_EQ(Methods(), (std::vector<std::string>{"StopUnit", "StartUnit"}));
    EXPECT_TRUE(notifier_->Texts.empty());
}

TEST_F(BusWindow, LogindsSleepAndWakeUpGiveTheirLines) {
    options_.ListenToPowerEvents = true;
    TForm2& form = MakeForm();
    ASSERT_TRUE(RunUntil([&] { return form.PowerWatch()->Listening(); }));
    logind_.EmitPrepareForSleep(true);
    logind_.EmitPrepareForSleep(false);
    ASSERT_TRUE(RunUntil([&] {
        form.FlushDebugLines();
        return Lines(form.Memo3).size() >= 2;
    }));
    EXPECT_EQ(Lines(form.Memo3),
              (std::vector<std::wstring>{L"System going to suspend power!", L"System is resuming automatically!"}));
}

// The bus daemon stalled while the window starts: the window's thread does
// not wait for it (the bus is looked at aside), and once the daemon answers,
// sleep and wake-up reach the window.
TEST_F(BusWindow, AStalledBusHoldsNotTheWindowsStartAndItsPowerLinesComeOnceItAnswers) {
    options_.ListenToPowerEvents = true;
    bus_.Stall(true);
    const auto started = std::chrono::steady_clock::now();
    TForm2& form = MakeForm();
    const auto made = std::chrono::steady_clock::now() - started;
    bus_.Stall(false);
    // The look gives a silent bus this long before it goes on without it.
    EXPECT_LT(made, kSystemBusAnswerLimit) << "the window's thread waited for the bus";
    ASSERT_TRUE(RunUntil([&] { return form.PowerWatch()->Looked(); }));
    ASSERT_TRUE(form.PowerWatch()->Listening()) << "the bus answered within the look's bound, yet nobody listens";
    logind_.EmitPrepareForSleep(true);
    ASSERT_TRUE(RunUntil([&] {
        form.FlushDebugLines();
        return HasLine(form.Memo3, L"System going to suspend power!");
    }));
}

// The stop's answer held up (a password prompt) until after the close has
// asked for the start, which the manager takes first: the stop would leave
// the service stopped, so the close starts it again and waits for that.
TEST_F(BusWindow, AStopTakenAfterTheClosesStartIsFollowedByAnotherStart) {
    manager_.AnswerStopUnit(FakeAnswer::Job().AnsweredAfterAStart());
    options_.Service = std::make_shared<BusServiceControl>();
    options_.Messages = notifier_;
    options_.Closed = [this] { closed_ = true; };
    form_ = std::make_unique<TForm2>(options_);
    ASSERT_TRUE(RunUntil([&] { return manager_.Calls().size() == 1; }));
    form_->Button16->click();
    ASSERT_TRUE(RunUntil([&] { return closed_; }));
    std::vector<std::string> taken;
    for (const FakeManagerCall& call : manager_.Taken()) taken.push_back(call.Method);
    EXPECT_EQ(taken, (std::vector<std::string>{"StartUnit", "StopUnit", "StartUnit"})) << "the service is left stopped";
    EXPECT_TRUE(notifier_->Texts.empty());
}

}  // namespace
}  // namespace desktoptest
