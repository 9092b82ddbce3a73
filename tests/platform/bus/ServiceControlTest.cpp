// Service control against a private dbus-daemon with a stand-in systemd
// manager on it: the calls the manager receives, the outcomes of its answers,
// the wait for the stop job, and a manager or bus that is not there or silent.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QTimer>

#include <gtest/gtest.h>

#include "platform/bus/ServiceControl.h"
#include "tests/support/dbus/FakeSystemServices.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/dbus/SilentBusSocket.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/messages/RunUntil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kUnit = "Kelvo_Quintar_Interface.service";
// Long enough that a test passing within it shows the wait ended for another reason.
constexpr std::chrono::milliseconds kLongLimit = 60s;

// What one StopUnit or StartUnit delivered, and when.
struct Outcomes {
    std::optional<ServiceControlResult> Answered;
    bool Stopped = false;
    bool StoppedBeforeAnswer = false;
    // StartUnit's `started`; its time is StoppedAt.
    std::optional<ServiceControlResult> Started;
    bool StartedBeforeAnswer = false;
    Clock::time_point Start = Clock::now();
    Clock::time_point AnsweredAt;
    Clock::time_point StoppedAt;

    ServiceControl::AnsweredCallback OnAnswered()
    {
        return [this](const ServiceControlResult& result) {
            Answered = result;
            AnsweredAt = Clock::now();
        };
    }
    ServiceControl::AnsweredCallback OnStarted()
    {
        return [this](const ServiceControlResult& result) {
            StartedBeforeAnswer = !Answered.has_value();
            Started = result;
            StoppedAt = Clock::now();
        };
    }
    ServiceControl::StoppedCallback OnStopped()
    {
        return [this] {
            StoppedBeforeAnswer = !Answered.has_value();
            Stopped = true;
            StoppedAt = Clock::now();
        };
    }
};

ServiceControlOptions Options(std::chrono::milliseconds callTimeout, std::chrono::milliseconds jobWaitLimit)
{
    ServiceControlOptions options;
    options.CallTimeout = callTimeout;
    options.JobWaitLimit = jobWaitLimit;
    return options;
}

// The manager got exactly one call: `method` of our unit, as systemctl asks.
void ExpectOneCall(const FakeSystemdManager& manager, const std::string& method)
{
    const std::vector<FakeManagerCall> calls = manager.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, method);
    EXPECT_EQ(calls[0].Unit, kUnit);
    EXPECT_EQ(calls[0].Mode, "replace");
    EXPECT_TRUE(calls[0].InteractiveAuthorizationAllowed);
}

class ServiceControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.Address().empty());
        ASSERT_TRUE(manager.Ready());
    }

    LogCapture log;
    PrivateSystemBus bus;
    FakeSystemdManager manager;
};

TEST_F(ServiceControlTest, StopUnitAsksWithReplaceAndInteractiveAuthorizationAndStopsWhenTheJobIsRemoved)
{
    manager.AnswerStopUnit(FakeAnswer::Job(700ms));
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
    Outcomes outcomes;
    control.StopUnit(outcomes.OnAnswered(), outcomes.OnStopped());

    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Stopped; }));
    ASSERT_TRUE(outcomes.Answered);
    EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::Done);
    EXPECT_EQ(outcomes.Answered->ErrorCode, 0);
    // The stand-in's first job: /org/freedesktop/systemd1/job/1.
    EXPECT_EQ(outcomes.Answered->JobId, 1u);
    EXPECT_FALSE(outcomes.StoppedBeforeAnswer);
    // Stopped follows the job's removal, not the answer.
    EXPECT_GE(outcomes.StoppedAt - outcomes.AnsweredAt, 500ms);
    ExpectOneCall(manager, "StopUnit");
}

TEST_F(ServiceControlTest, StartUnitAsksWithReplaceAndInteractiveAuthorizationAndFollowsTheJob)
{
    manager.AnswerStartUnit(FakeAnswer::Job(700ms));
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
    Outcomes outcomes;
    control.StartUnit(outcomes.OnAnswered(), outcomes.OnStarted());

    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Started.has_value(); }));
    ASSERT_TRUE(outcomes.Answered);
    EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::Done);
    EXPECT_TRUE(outcomes.Answered->BusError.empty());
    EXPECT_FALSE(outcomes.StartedBeforeAnswer);
    EXPECT_EQ(outcomes.Started->Outcome, ServiceControlOutcome::Done);
    EXPECT_EQ(outcomes.Started->JobResult, "done");
    // Started follows the job's removal, not the answer.
    EXPECT_GE(outcomes.StoppedAt - outcomes.AnsweredAt, 500ms);
    ExpectOneCall(manager, "StartUnit");
}

struct JobEndCase {
    const char* Result;
    int Code;
};

// A start job that ends other than "done" (the unit's program failed, it
// timed out, the job was cancelled) is a failure with a code and a log line
// naming systemd's result, though the manager's answer was Done.
TEST_F(ServiceControlTest, AStartJobEndingOtherThanDoneIsAFailureWithSystemdsResult)
{
    const JobEndCase cases[] = {{"failed", 1066}, {"timeout", 1053}, {"canceled", 1066}, {"dependency", 1066}};
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
    for (const JobEndCase& c : cases) {
        SCOPED_TRACE(c.Result);
        manager.AnswerStartUnit(FakeAnswer::Job(200ms).EndingWith(c.Result));
        Outcomes outcomes;
        control.StartUnit(outcomes.OnAnswered(), outcomes.OnStarted());
        ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Started.has_value(); }));
        EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::Done);
        EXPECT_EQ(outcomes.Started->Outcome, ServiceControlOutcome::Failed);
        EXPECT_EQ(outcomes.Started->ErrorCode, c.Code);
        EXPECT_EQ(outcomes.Started->JobResult, c.Result);
        EXPECT_TRUE(log.Saw("the start job of " + kUnit + " ended with \"" + c.Result + "\""));
    }
}

// A manager that answers only after a password prompt: the answer and the
// job are still followed, well past the old few seconds.
TEST_F(ServiceControlTest, AStartAnsweredOnlyAfterSeveralSecondsIsFollowedToItsJobsEnd)
{
    manager.AnswerStartUnit(FakeAnswer::Job(300ms).AnsweredAfter(4s));
    ServiceControl control(kUnit);
    Outcomes outcomes;
    control.StartUnit(outcomes.OnAnswered(), outcomes.OnStarted());
    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Started.has_value(); }));
    EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::Done);
    EXPECT_GE(outcomes.AnsweredAt - outcomes.Start, 3900ms);
    EXPECT_EQ(outcomes.Started->Outcome, ServiceControlOutcome::Done);
}

struct ErrorCase {
    const char* Shows;
    std::string BusError;
    ServiceControlOutcome Outcome;
    int Code;
};

const ErrorCase kErrorCases[] = {
    {"unit not installed", "org.freedesktop.systemd1.NoSuchUnit", ServiceControlOutcome::NotInstalled, 1060},
    {"bus policy refuses", "org.freedesktop.DBus.Error.AccessDenied", ServiceControlOutcome::AccessDenied, 5},
    {"polkit wanted a prompt", "org.freedesktop.systemd1.InteractiveAuthorizationRequired",
     ServiceControlOutcome::AccessDenied, 5},
    {"newer prompt error name", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
     ServiceControlOutcome::AccessDenied, 5},
    {"masked unit", "org.freedesktop.systemd1.UnitMasked", ServiceControlOutcome::Failed, 1058},
    {"manager shutting down", "org.freedesktop.systemd1.ShuttingDown", ServiceControlOutcome::Failed, 1115},
    {"any other error", "org.freedesktop.systemd1.TransactionIsDestructive", ServiceControlOutcome::Failed, 1066},
};

TEST_F(ServiceControlTest, ErrorAnswersGiveTheirOutcomeCodeAndALogLineAndAStopWaitsForNothing)
{
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
    for (const ErrorCase& row : kErrorCases) {
        SCOPED_TRACE(row.Shows);
        manager.AnswerStopUnit(FakeAnswer::Error(row.BusError));
        manager.AnswerStartUnit(FakeAnswer::Error(row.BusError));
        Outcomes stop;
        Outcomes start;
        control.StopUnit(stop.OnAnswered(), stop.OnStopped());
        control.StartUnit(start.OnAnswered(), start.OnStarted());

        ASSERT_TRUE(test_loop::RunUntil([&] { return stop.Stopped && start.Started; }));
        // Without a job, `started` gets the answer's outcome.
        EXPECT_EQ(start.Started->ErrorCode, row.Code);
        EXPECT_FALSE(start.StartedBeforeAnswer);
        for (const Outcomes* outcomes : {&stop, &start}) {
            ASSERT_TRUE(outcomes->Answered);
            EXPECT_EQ(outcomes->Answered->Outcome, row.Outcome);
            EXPECT_EQ(outcomes->Answered->ErrorCode, row.Code);
            EXPECT_EQ(outcomes->Answered->BusError, row.BusError);
        }
        EXPECT_FALSE(stop.StoppedBeforeAnswer);
        EXPECT_TRUE(log.Saw("StopUnit " + kUnit + ": " + row.BusError));
        EXPECT_TRUE(log.Saw("StartUnit " + kUnit + ": " + row.BusError));
    }
}

TEST_F(ServiceControlTest, AManagerThatNeverAnswersTimesOutWhileTheLoopKeepsRunning)
{
    manager.AnswerStartUnit(FakeAnswer::Never());
    ServiceControl control(kUnit, Options(1500ms, kLongLimit));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    Outcomes outcomes;
    control.StartUnit(outcomes.OnAnswered());

    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Answered.has_value(); }));
    EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::TimedOut);
    EXPECT_EQ(outcomes.Answered->ErrorCode, 1053);
    EXPECT_GE(outcomes.AnsweredAt - outcomes.Start, 1400ms);
    // The loop went on serving timers while the call waited.
    EXPECT_GE(ticks, 10);
    EXPECT_EQ(manager.Calls().size(), 1u);
}

// The wait for the job counts from the answer: a stop never answered (a
// password prompt left open) waits for the call's time-out, not a limit
// counted from the call.
TEST_F(ServiceControlTest, AStopThatIsNeverAnsweredEndsItsWaitWithTheCallsTimeOut)
{
    manager.AnswerStopUnit(FakeAnswer::Never());
    ServiceControl control(kUnit, Options(3000ms, 1000ms));
    Outcomes outcomes;
    control.StopUnit(outcomes.OnAnswered(), outcomes.OnStopped());

    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Stopped; }));
    EXPECT_FALSE(outcomes.StoppedBeforeAnswer);
    // Well past the 1000 ms wait: the bus's time-out is not to the millisecond.
    EXPECT_GE(outcomes.StoppedAt - outcomes.Start, 2500ms);
    EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::TimedOut);
}

// A late answer (a prompt) gives the job its whole wait after the answer.
TEST_F(ServiceControlTest, TheJobsWaitCountsFromTheAnswer)
{
    manager.AnswerStopUnit(FakeAnswer::Job(1500ms).AnsweredAfter(1500ms));
    ServiceControl control(kUnit, Options(kLongLimit, 2000ms));
    Outcomes outcomes;
    control.StopUnit(outcomes.OnAnswered(), outcomes.OnStopped());

    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Stopped; }));
    EXPECT_GE(outcomes.StoppedAt - outcomes.Start, 2900ms);
    EXPECT_FALSE(log.Saw("wait limit")) << "the wait was counted from the call";
}

TEST_F(ServiceControlTest, AStopJobNeverRemovedEndsTheWaitAtTheLimit)
{
    manager.AnswerStopUnit(FakeAnswer::JobNeverRemoved());
    ServiceControl control(kUnit, Options(kLongLimit, 1000ms));
    Outcomes outcomes;
    control.StopUnit(outcomes.OnAnswered(), outcomes.OnStopped());

    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Stopped; }));
    ASSERT_TRUE(outcomes.Answered);
    EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::Done);
    EXPECT_GE(outcomes.StoppedAt - outcomes.Start, 900ms);
    EXPECT_TRUE(log.Saw("wait limit"));
}

TEST_F(ServiceControlTest, OnlyTheRemovalOfItsOwnJobEndsTheWait)
{
    manager.AnswerStopUnit(FakeAnswer::JobNeverRemoved());
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
    Outcomes outcomes;
    control.StopUnit(outcomes.OnAnswered(), outcomes.OnStopped());
    ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Answered.has_value(); }));

    // The stand-in numbers its jobs from 1; job 99 is someone else's.
    manager.EmitJobRemoved("/org/freedesktop/systemd1/job/99", "other.service", "done");
    EXPECT_FALSE(test_loop::RunUntil([&] { return outcomes.Stopped; }, 700ms));

    manager.EmitJobRemoved("/org/freedesktop/systemd1/job/1", kUnit, "canceled");
    EXPECT_TRUE(test_loop::RunUntil([&] { return outcomes.Stopped; }));
    EXPECT_TRUE(log.Saw("ended with \"canceled\""));
}

TEST_F(ServiceControlTest, DestroyedInItsOwnCallbackOrWithACallPendingItCallsNothingMore)
{
    manager.AnswerStopUnit(FakeAnswer::Job(300ms));
    auto control = std::make_unique<ServiceControl>(kUnit, Options(kLongLimit, kLongLimit));
    bool answered = false;
    bool stopped = false;
    control->StopUnit(
        [&](const ServiceControlResult&) {
            answered = true;
            control.reset();
        },
        [&] { stopped = true; });
    ASSERT_TRUE(test_loop::RunUntil([&] { return answered; }));
    test_loop::RunUntil([] { return false; }, 800ms);
    EXPECT_FALSE(stopped);

    manager.AnswerStartUnit(FakeAnswer::Job());
    manager.AnswerStopUnit(FakeAnswer::Job());
    control = std::make_unique<ServiceControl>(kUnit, Options(kLongLimit, 300ms));
    bool called = false;
    control->StartUnit([&](const ServiceControlResult&) { called = true; });
    control->StopUnit([&](const ServiceControlResult&) { called = true; }, [&] { called = true; });
    control.reset();
    test_loop::RunUntil([] { return false; }, 800ms);
    EXPECT_FALSE(called);
}

TEST(ServiceControlWithoutManagerTest, NoServiceManagerOnTheBusIsNotInstalledAndStopsAtOnce)
{
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.Address().empty());
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
    Outcomes stop;
    Outcomes start;
    control.StopUnit(stop.OnAnswered(), stop.OnStopped());
    control.StartUnit(start.OnAnswered());

    ASSERT_TRUE(test_loop::RunUntil([&] { return stop.Stopped && start.Answered; }));
    EXPECT_TRUE(control.Connected());
    EXPECT_EQ(stop.Answered->Outcome, ServiceControlOutcome::NotInstalled);
    EXPECT_EQ(start.Answered->Outcome, ServiceControlOutcome::NotInstalled);
    EXPECT_EQ(start.Answered->BusError, "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST(ServiceControlWithoutBusTest, NoBusIsNotInstalledWithOneLogLineAndAnswersFromTheLoop)
{
    PrivateSystemBus bus;
    ScopedSystemBusAddress nowhere(bus.AbsentAddress());
    LogCapture log;
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));

    Outcomes stop;
    Outcomes start;
    control.StopUnit(stop.OnAnswered(), stop.OnStopped());
    control.StartUnit(start.OnAnswered());
    // Never from inside the call: the caller may still be setting up.
    EXPECT_FALSE(stop.Answered || stop.Stopped || start.Answered);

    ASSERT_TRUE(test_loop::RunUntil([&] { return stop.Stopped && start.Answered; }));
    EXPECT_FALSE(control.Connected());
    EXPECT_TRUE(log.Saw("System bus not reachable"));
    EXPECT_EQ(stop.Answered->Outcome, ServiceControlOutcome::NotInstalled);
    EXPECT_EQ(start.Answered->Outcome, ServiceControlOutcome::NotInstalled);
    EXPECT_EQ(start.Answered->ErrorCode, 1060);
}

// A stalled bus daemon accepts the connection and never answers; one whose
// queue of connections to accept is full does not even take it (a blocking
// connect, as libdbus makes, would wait for a free place without a bound).
// Either way the call is answered "no bus" within the bound, and the loop
// that made it runs on meanwhile.
TEST(ServiceControlWithoutBusTest, ABusThatNeverAnswersIsNoBusWithinTheBoundAndTheLoopRunsOn)
{
    for (const SilentBusSocket::Queue queue : {SilentBusSocket::Queue::Free, SilentBusSocket::Queue::Full}) {
        SCOPED_TRACE(queue == SilentBusSocket::Queue::Full ? "queue full" : "never answers");
        PrivateSystemBus bus;  // its temp folder holds the silent socket too
        const std::filesystem::path folder = std::filesystem::path(bus.AbsentAddress().substr(10)).parent_path();
        SilentBusSocket silent(folder, queue);
        ASSERT_TRUE(silent.Listening());
        ScopedSystemBusAddress stalled(silent.Address());
        LogCapture log;
        const auto started = Clock::now();
        ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
        Outcomes stop;
        control.StopUnit(stop.OnAnswered(), stop.OnStopped());
        EXPECT_LT(Clock::now() - started, 1s) << "the loop waited for the bus";
        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(100);
        ASSERT_TRUE(test_loop::RunUntil([&] { return stop.Stopped; }, 15s)) << "the connection waited without its bound";
        EXPECT_GE(Clock::now() - started, 2s) << "the bus was not given its few seconds";
        EXPECT_GE(ticks, 10) << "the loop did not run while the bus was waited for";
        EXPECT_EQ(stop.Answered->Outcome, ServiceControlOutcome::NotInstalled);
        EXPECT_FALSE(control.Connected());
        EXPECT_TRUE(log.Saw("did not answer within")) << ::testing::PrintToString(log.Lines());
    }
}

// A bus daemon stalled when the control was made, and going on later: the
// next call connects and reaches the manager.
TEST(ServiceControlWithoutBusTest, ACallAfterTheBusWasSilentConnectsAgain)
{
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.Address().empty());
    FakeSystemdManager manager;
    ASSERT_TRUE(manager.Ready());
    bus.Stall(true);
    ServiceControl control(kUnit, Options(kLongLimit, kLongLimit));
    Outcomes stop;
    control.StopUnit(stop.OnAnswered(), stop.OnStopped());
    ASSERT_TRUE(test_loop::RunUntil([&] { return stop.Stopped; }, 15s));
    EXPECT_EQ(stop.Answered->Outcome, ServiceControlOutcome::NotInstalled);

    bus.Stall(false);
    Outcomes start;
    control.StartUnit(start.OnAnswered(), start.OnStarted());
    ASSERT_TRUE(test_loop::RunUntil([&] { return start.Started.has_value(); }, 15s));
    EXPECT_EQ(start.Answered->Outcome, ServiceControlOutcome::Done);
    EXPECT_EQ(start.Started->Outcome, ServiceControlOutcome::Done);
    EXPECT_TRUE(control.Connected());
    ExpectOneCall(manager, "StartUnit");
}

// For the end of a program whose loop hangs: the start is asked for and its
// answer waited for on the calling thread, within the limit even when the
// bus is silent.
TEST(ServiceControlAtTheEndTest, StartUnitWithinAsksTheManagerAndKeepsItsLimit)
{
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.Address().empty());
    FakeSystemdManager manager;
    ASSERT_TRUE(manager.Ready());
    std::optional<bool> took;
    std::thread ending([&] { took = StartUnitWithin(kUnit, 10s); });
    // The stand-in answers from this thread's loop.
    ASSERT_TRUE(test_loop::RunUntil([&] { return manager.Calls().size() == 1; }, 15s));
    test_loop::RunUntil([] { return false; }, 300ms);
    ending.join();
    EXPECT_EQ(took, true);
    ExpectOneCall(manager, "StartUnit");

    const std::filesystem::path folder = std::filesystem::path(bus.AbsentAddress().substr(10)).parent_path();
    for (const SilentBusSocket::Queue queue : {SilentBusSocket::Queue::Free, SilentBusSocket::Queue::Full}) {
        SilentBusSocket silent(folder, queue);
        ASSERT_TRUE(silent.Listening());
        ScopedSystemBusAddress stalled(silent.Address());
        const auto started = Clock::now();
        EXPECT_FALSE(StartUnitWithin(kUnit, 1500ms));
        EXPECT_LT(Clock::now() - started, 5s);
        // Its look at the bus ends with the limit too; let it go before the socket.
        std::this_thread::sleep_for(500ms);
    }
}

}  // namespace

namespace {

// Before the stop, an active unit gets the transient service that brings it
// back (systemd's signature, ExecStart as a(sasb), as root or the given
// user), as does one still stopping; an inactive one gets none; the stop
// is asked for in every case.
TEST_F(ServiceControlTest, AnActiveUnitGetsItsBringBackUnitBeforeTheStop)
{
    struct Case {
        const char* what;
        std::string activeState;
        std::optional<std::uint32_t> user;
        bool made;
    };
    const Case cases[] = {
        {"active, as root", "active", std::nullopt, true},
        {"activating, as the window's user", "activating", 1000, true},
        {"deactivating (an earlier window's stop, its start queued behind)", "deactivating", std::nullopt, true},
        {"inactive (stopped by hand)", "inactive", std::nullopt, false},
        {"failed", "failed", std::nullopt, false},
    };
    std::size_t madeSoFar = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager.SetActiveState(c.activeState);
        ServiceControlOptions options = Options(kLongLimit, kLongLimit);
        TransientService back;
        back.Name = "Kelvo_Quintar_Interface-after-window-42-7.service";
        back.Description = "Starts the service again";
        back.Command = {"/opt/kelvo/Kelvo_Quintar_Interface", "--start-service-after-window", "42", "7"};
        back.User = c.user;
        options.BringBack = back;
        const std::size_t callsBefore = manager.Calls().size();
        ServiceControl control(kUnit, options);
        Outcomes outcomes;
        control.StopUnit(outcomes.OnAnswered(), outcomes.OnStopped());
        ASSERT_TRUE(test_loop::RunUntil([&] { return outcomes.Stopped; }));
        EXPECT_EQ(outcomes.Answered->Outcome, ServiceControlOutcome::Done);
        EXPECT_EQ(manager.Calls().size(), callsBefore + 1);
        EXPECT_EQ(manager.Calls().back().Method, "StopUnit");
        const std::vector<FakeTransientUnit> made = manager.Transients();
        ASSERT_EQ(made.size(), madeSoFar + (c.made ? 1 : 0));
        if (!c.made) continue;
        madeSoFar = made.size();
        EXPECT_EQ(made.back().Name, back.Name);
        EXPECT_EQ(made.back().Mode, "fail");
        EXPECT_EQ(made.back().Command, back.Command);
        EXPECT_EQ(made.back().User, c.user ? std::to_string(*c.user) : std::string());
    }
}

}  // namespace
