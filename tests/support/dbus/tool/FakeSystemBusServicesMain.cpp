// fake_system_bus_services: the stand-in systemd manager and logind as a
// program of their own, for tests that run a whole program as a child on a
// private bus ($DBUS_SYSTEM_BUS_ADDRESS). Options:
//   --stop=ANSWER --start=ANSWER   done (default), done-never-removed, never,
//                                  done-after-a-start, done-after-ms:<N> (a job,
//                                  answered N ms after the call: a password
//                                  prompt), job-ending:<systemd result>,
//                                  error:<bus error name>,
//                                  ran-out-then-taken-after-ms:<N> (no reply,
//                                  the job taken N ms later: a prompt
//                                  answered after the caller's call ran out)
//   --setenv=NAME=VALUE            the manager's environment, which the
//                                  programs it runs get (repeatable)
//   --service-program=PATH         runs Kelvo_Quintar_Interface.service as
//                                  systemd would (FakeManagedService)
//   --service-log=PATH             the programs' output, appended
//   --service-running              the service runs from the start
//   --window-lock=PATH             a window's lock file (repeatable)
//   --port=PATH                    a serial port a window's engine opens (repeatable)
//   --stop-delay-ms=N              the service's stop takes N ms
//   --run-transient-units          runs StartTransientUnit's ExecStart
//   --active-state=STATE           an unmanaged unit's ActiveState
// Prints "ready" once both names are owned, then one line per manager call:
//   "<method> <unit> <mode> interactive|not-interactive"
// and one line per job it takes (answers with a job), in the order taken:
//   "took <method> <unit>"
// one per transient unit: "transient <name> <ExecStart argv...>", and the
// managed service's "service-started <pid> window-lock-free|window-lock-held
// port-free|port-held"
// and "service-ended <pid>".
// Reads "sleep true" / "sleep false" lines on standard input and emits
// PrepareForSleep accordingly. Ends on SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "tests/support/dbus/FakeSystemServices.h"
#include "tests/support/dbus/QtDBusTsanSuppressions.h"

namespace {

bool ApplyOption(const std::string& argument, FakeSystemdManager& manager)
{
    for (const std::string method : {"stop", "start"}) {
        const std::string prefix = "--" + method + "=";
        if (argument.rfind(prefix, 0) != 0) continue;
        const std::optional<FakeAnswer> answer = ParseFakeAnswer(argument.substr(prefix.size()));
        if (!answer) return false;
        if (method == "stop") {
            manager.AnswerStopUnit(*answer);
        } else {
            manager.AnswerStartUnit(*answer);
        }
        return true;
    }
    return false;
}

}  // namespace

// The options about the managed service and the manager's environment.
bool ApplyServiceOption(const std::string& argument, FakeManagedService& service, bool& managed, bool& running,
                        FakeSystemdManager& manager)
{
    const auto value = [&](const std::string& prefix, std::string& into) {
        if (argument.rfind(prefix, 0) != 0) return false;
        into = argument.substr(prefix.size());
        return true;
    };
    std::string text;
    if (value("--setenv=", text)) {
        const std::size_t equals = text.find('=');
        return equals != std::string::npos && equals > 0 &&
               ::setenv(text.substr(0, equals).c_str(), text.substr(equals + 1).c_str(), 1) == 0;
    }
    if (value("--service-program=", service.Program)) return managed = true;
    if (value("--service-log=", service.Log)) return true;
    if (argument == "--service-running") return running = true;
    if (value("--window-lock=", text)) {
        service.WindowLocks.push_back(text);
        return true;
    }
    if (value("--port=", text)) {
        service.Ports.push_back(text);
        return true;
    }
    if (value("--stop-delay-ms=", text)) {
        service.StopDelay = std::chrono::milliseconds(std::atoi(text.c_str()));
        return true;
    }
    if (argument == "--run-transient-units") {
        manager.RunTransientUnits(true);
        return true;
    }
    if (value("--active-state=", text)) {
        manager.SetActiveState(text);
        return true;
    }
    return false;
}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    FakeSystemdManager manager;
    FakeLogind logind;
    if (!manager.Ready() || !logind.Ready()) {
        std::cerr << "fake_system_bus_services: cannot own the names on $DBUS_SYSTEM_BUS_ADDRESS\n";
        return 1;
    }
    FakeManagedService service;
    service.Unit = "Kelvo_Quintar_Interface.service";
    bool managed = false;
    bool running = false;
    for (int i = 1; i < argc; ++i) {
        if (!ApplyOption(argv[i], manager) && !ApplyServiceOption(argv[i], service, managed, running, manager)) {
            std::cerr << "fake_system_bus_services: unknown option " << argv[i] << "\n";
            return 2;
        }
    }
    manager.OnCall([](const FakeManagerCall& call) {
        std::cout << call.Method << ' ' << call.Unit << ' ' << call.Mode << ' '
                  << (call.InteractiveAuthorizationAllowed ? "interactive" : "not-interactive") << std::endl;
    });
    manager.OnTaken([](const FakeManagerCall& call) { std::cout << "took " << call.Method << ' ' << call.Unit << std::endl; });
    manager.OnTransient([](const FakeTransientUnit& unit) {
        std::cout << "transient " << unit.Name;
        for (const std::string& argument : unit.Command) std::cout << ' ' << argument;
        std::cout << std::endl;
    });
    manager.OnServiceEvent([](const std::string& event) { std::cout << event << std::endl; });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);  // end of input: keep serving the bus
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "sleep true") logind.EmitPrepareForSleep(true);
            if (line == "sleep false") logind.EmitPrepareForSleep(false);
        }
    });

    std::cout << "ready" << std::endl;
    if (managed) manager.Manage(service, running);
    return application.exec();
}
