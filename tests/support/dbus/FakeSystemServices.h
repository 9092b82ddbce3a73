// Stand-ins for systemd's manager and for logind on a test bus (see
// PrivateSystemBus), written with QtDBus. Each holds a connection of its own
// to the bus named in $DBUS_SYSTEM_BUS_ADDRESS and owns the service's name, so
// that the code under test, in this process or in a child, talks to it over
// the real bus. They answer from the thread that made them, which must run a
// Qt event loop (the tests' RunUntil, or exec() in a helper program).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One StopUnit or StartUnit as the manager received it.
struct FakeManagerCall {
    std::string Method;  // "StopUnit" or "StartUnit"
    std::string Unit;
    std::string Mode;
    bool InteractiveAuthorizationAllowed = false;
};

// How the stand-in manager answers a method.
struct FakeAnswer {
    enum class Kind { Job, Error, Never };
    Kind How = Kind::Job;
    std::string ErrorName;  // Kind::Error: the bus error sent back
    // Kind::Job: JobRemoved(.., JobResult) follows the answer after this; none: never.
    std::optional<std::chrono::milliseconds> JobRemovedAfter = std::chrono::milliseconds{0};
    // Kind::Job: systemd's result in the JobRemoved.
    std::string JobResult = "done";
    // Kind::Job and Kind::Error: the answer is sent this long after the call
    // (a manager waiting for a password prompt).
    std::chrono::milliseconds AnswerAfter{0};
    // Kind::Job and Kind::Error: held until the manager has answered a
    // StartUnit, then answered (a stop whose password prompt is answered
    // after the caller asked for the start).
    bool AfterAStart = false;
    // Kind::Error: the manager takes the job this long after its error
    // answer all the same (a caller's call ran out while a password prompt
    // stayed open; the prompt is answered later).
    std::optional<std::chrono::milliseconds> TakenAfterTheError;

    FakeAnswer EndingWith(std::string result) const
    {
        FakeAnswer answer = *this;
        answer.JobResult = std::move(result);
        return answer;
    }
    FakeAnswer AnsweredAfter(std::chrono::milliseconds delay) const
    {
        FakeAnswer answer = *this;
        answer.AnswerAfter = delay;
        return answer;
    }
    FakeAnswer AnsweredAfterAStart() const
    {
        FakeAnswer answer = *this;
        answer.AfterAStart = true;
        return answer;
    }

    static FakeAnswer Job(std::chrono::milliseconds removedAfter = std::chrono::milliseconds{0})
    {
        return {Kind::Job, {}, removedAfter, "done", {}, false, std::nullopt};
    }
    static FakeAnswer JobNeverRemoved() { return {Kind::Job, {}, std::nullopt, "done", {}, false, std::nullopt}; }
    static FakeAnswer Error(std::string name)
    {
        return {Kind::Error, std::move(name), std::nullopt, "done", {}, false, std::nullopt};
    }
    static FakeAnswer Never() { return {Kind::Never, {}, std::nullopt, "done", {}, false, std::nullopt}; }
    // The caller's call runs out (no reply), and the manager takes the job
    // `takenAfter` later.
    static FakeAnswer RanOutThenTaken(std::chrono::milliseconds takenAfter)
    {
        FakeAnswer answer = Error("org.freedesktop.DBus.Error.NoReply");
        answer.TakenAfterTheError = takenAfter;
        return answer;
    }
};

// Parses "done", "done-never-removed", "done-after-a-start",
// "done-after-ms:<N>", "never", "job-ending:<systemd result>" or
// "error:<bus error name>" (the helper program's options); none when the
// text is none of them.
std::optional<FakeAnswer> ParseFakeAnswer(const std::string& text);

// One StartTransientUnit as the manager received it.
struct FakeTransientUnit {
    std::string Name;
    std::string Mode;
    std::string Description;
    std::vector<std::string> Command;  // ExecStart's argv; its path first
    std::string User;                  // empty: root
};

// A unit whose program the stand-in runs as systemd would: started by
// StartUnit (once: a start of a running unit is done at once), stopped by
// StopUnit with SIGTERM (after StopDelay, a slow deactivation), a start
// asked during a stop cancelling the stop job and starting the program
// anew once the old one has ended, as systemd's "replace" does.
struct FakeManagedService {
    std::string Unit;
    std::string Program;
    std::string Log;  // standard output and error of the program, appended
    // Lock files a window holds exclusively: each start says whether one
    // was held then.
    std::vector<std::string> WindowLocks;
    // Serial ports (device files) a window's engine opens: each start says
    // whether a process other than the stand-in's parent (the test, which
    // keeps one open) held one then.
    std::vector<std::string> Ports;
    std::chrono::milliseconds StopDelay{0};
};

class FakeSystemdManager {
public:
    // Owns org.freedesktop.systemd1; Ready() tells whether that worked.
    // Both methods answer Job() until told otherwise.
    FakeSystemdManager();
    ~FakeSystemdManager();
    FakeSystemdManager(const FakeSystemdManager&) = delete;
    FakeSystemdManager& operator=(const FakeSystemdManager&) = delete;

    bool Ready() const;
    void AnswerStopUnit(FakeAnswer answer);
    void AnswerStartUnit(FakeAnswer answer);
    // Every call so far, in order (any thread).
    std::vector<FakeManagerCall> Calls() const;
    // Called on the stand-in's thread for each call as it arrives.
    void OnCall(std::function<void(const FakeManagerCall&)> observer);
    // The calls whose job the manager took (answered with a job), in the
    // order it took them: the last one says whether the unit is left
    // started or stopped (any thread).
    std::vector<FakeManagerCall> Taken() const;
    // Called on the stand-in's thread for each job taken, as it is answered.
    void OnTaken(std::function<void(const FakeManagerCall&)> observer);
    // Runs `service`'s program from now on (any earlier state is dropped),
    // started at once when `running`.
    void Manage(const FakeManagedService& service, bool running);
    // Runs the transient units' ExecStart from now on (off: only recorded).
    void RunTransientUnits(bool run);
    // An unmanaged unit's ActiveState ("inactive" unless told).
    void SetActiveState(const std::string& state);
    // Every StartTransientUnit so far (any thread).
    std::vector<FakeTransientUnit> Transients() const;
    // Called on the stand-in's thread for each StartTransientUnit taken.
    void OnTransient(std::function<void(const FakeTransientUnit&)> observer);
    // Called on the stand-in's thread as the managed program starts
    // ("service-started <pid> window-lock-free|window-lock-held
    // port-free|port-held") and ends
    // ("service-ended <pid>").
    void OnServiceEvent(std::function<void(const std::string&)> observer);
    // Sends a JobRemoved of the stand-in's own (e.g. for a job nobody asked for).
    void EmitJobRemoved(const std::string& jobPath, const std::string& unit, const std::string& result);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class FakeLogind {
public:
    // Owns org.freedesktop.login1; Ready() tells whether that worked.
    FakeLogind();
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool Ready() const;
    void EmitPrepareForSleep(bool goingToSleep);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
