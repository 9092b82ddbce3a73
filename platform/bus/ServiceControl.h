// Stopping and starting a systemd unit from a desktop program, through the
// service manager on the system bus (org.freedesktop.systemd1). The bus is the
// one $DBUS_SYSTEM_BUS_ADDRESS names, else the system bus, as libdbus does.
//
// Every call is asynchronous: it returns at once and its outcome comes back
// later on the thread that made the ServiceControl (the main thread, which
// must run a Qt event loop). Nothing here ever blocks that loop on the
// manager, also not while a polkit agent asks for a password: the calls allow
// interactive authorization, as `systemctl` does.
//
// Outcomes and the Windows-like codes the window shows with them:
//   Done          0     the manager took the job.
//   NotInstalled  1060  no such unit, no service manager on the bus, no bus.
//   AccessDenied  5     refused by the bus policy or polkit (also when the
//                       manager wanted an interactive authorization).
//   Failed        1058  the unit is masked (org.freedesktop.systemd1.UnitMasked)
//                 1115  the manager is shutting down (...systemd1.ShuttingDown)
//                 1066  any other bus error; its name is in BusError.
//   TimedOut      1053  no answer within CallTimeout.
// Each outcome but Done leaves one log line with the bus error's name.
//
// The job a Done answer names is followed to its end (the manager's
// JobRemoved). A start job that ends other than "done" is Failed: 1053 for
// systemd's "timeout", 1066 for any other result ("failed", "canceled",
// "dependency", ...), with systemd's result in JobResult and a log line.
//
// The bus is looked at off the loop's thread and connected to once it
// answers (a stalled bus daemon is given up after a few seconds; see
// SystemBus.h); calls made meanwhile wait for that. A call made while there
// is no bus looks at it again first: a bus that was stalled at the start
// may answer by the close.
//
// Make, use and destroy a ServiceControl on one thread, the one running the
// Qt event loop (a QCoreApplication or QApplication must exist). A callback
// may destroy the ServiceControl; once destroyed it calls no callback any
// more, while calls it had sent may still reach the manager. Destroying it
// ends a look at the bus under way (within a tenth of a second).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class ServiceControlOutcome { Done, NotInstalled, AccessDenied, Failed, TimedOut };

struct ServiceControlResult {
    ServiceControlOutcome Outcome = ServiceControlOutcome::Done;
    // Windows-like code for "Error code:" (see above); 0 for Done.
    int ErrorCode = 0;
    // The bus error's name ("org.freedesktop.systemd1.NoSuchUnit"), empty for Done.
    std::string BusError;
    // systemd's result of the job ("done", "failed", ...), once it has ended.
    std::string JobResult;
    // In a Done answer: the manager's number of the job it queued (systemd
    // numbers its jobs in the order it takes them); 0 when unknown.
    std::uint32_t JobId = 0;
};

// Codes of the outcomes, as the Windows service control manager gives them.
inline constexpr int kServiceErrorAccessDenied = 5;
inline constexpr int kServiceErrorRequestTimeout = 1053;
inline constexpr int kServiceErrorDisabled = 1058;
inline constexpr int kServiceErrorDoesNotExist = 1060;
inline constexpr int kServiceErrorSpecific = 1066;
inline constexpr int kServiceErrorShutdownInProgress = 1115;

// A service unit systemd makes for the occasion and forgets once it has run.
struct TransientService {
    std::string Name;  // "....service"
    std::string Description;
    // The program and its arguments; Command[0] is an absolute path.
    std::vector<std::string> Command;
    // Runs as this user; none: as root (the manager's default).
    std::optional<std::uint32_t> User;
};

struct ServiceControlOptions {
    // How long a call waits for the manager's answer before it ends as
    // TimedOut. A polkit password prompt counts against it: two minutes.
    std::chrono::milliseconds CallTimeout{120'000};
    // How long the end of a job is waited for at most, counted from the
    // manager's answer, should its JobRemoved never come (systemd ends a
    // stop or start job within its own time-outs, 90 s by default).
    std::chrono::milliseconds JobWaitLimit{300'000};
    // What brings the unit back should its stopper end without starting it:
    // before a StopUnit, when the unit is active, this transient service is
    // started (StartTransientUnit), so that it outlives the stopper and its
    // session. A refusal is logged, and the stop asked for all the same.
    std::optional<TransientService> BringBack;
};

class ServiceControl {
public:
    using AnsweredCallback = std::function<void(const ServiceControlResult&)>;
    using StoppedCallback = std::function<void()>;

    // `unitName` as systemd names it ("Kelvo_Quintar_Interface.service").
    // Starts connecting to the bus (an exchange with the bus daemon only);
    // without a bus every call ends NotInstalled.
    explicit ServiceControl(std::string unitName, ServiceControlOptions options = {});
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    // StopUnit(unit, "replace"), after BringBack's unit when one is set and
    // the unit is active (GetUnit, then its ActiveState). `answered` gets
    // the stop call's outcome once.
    // `stopped` is called once, after `answered`: when the stop job has ended
    // (the manager's JobRemoved), at once after an outcome other than Done
    // (nothing to wait for), or when JobWaitLimit has passed since the
    // answer. Either may be empty.
    void StopUnit(AnsweredCallback answered, StoppedCallback stopped);

    // StartUnit(unit, "replace"). `answered` gets the call's outcome once.
    // `started` gets once, after `answered`: the start job's outcome when it
    // has ended (Done only for "done", see above), the answer's outcome at
    // once when it is not Done, or TimedOut (1053) when JobWaitLimit has
    // passed since the answer. Either may be empty.
    void StartUnit(AnsweredCallback answered, AnsweredCallback started = {});

    // True while connected to the bus.
    bool Connected() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// StartUnit(unit, "replace") for a program ending without its event loop
// (one that hangs): connects anew and waits for the manager's answer, all
// within `limit`, blocking the calling thread (never the loop's). True when
// the manager took the job.
bool StartUnitWithin(const std::string& unitName, std::chrono::milliseconds limit);
