// fake_system_bus_services: the stand-in systemd manager and logind as a
// program of their own, for tests that run a whole program as a child on a
// private bus ($DBUS_SYSTEM_BUS_ADDRESS). Options:
//   --stop=ANSWER --start=ANSWER   done (default), done-never-removed, never,
//                                  done-after-a-start, job-ending:<systemd result>,
//                                  error:<bus error name>
// Prints "ready" once both names are owned, then one line per manager call:
//   "<method> <unit> <mode> interactive|not-interactive"
// and one line per job it takes (answers with a job), in the order taken:
//   "took <method> <unit>"
// Reads "sleep true" / "sleep false" lines on standard input and emits
// PrepareForSleep accordingly. Ends on SIGTERM.
#include <unistd.h>

#include <cstdio>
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

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    FakeSystemdManager manager;
    FakeLogind logind;
    if (!manager.Ready() || !logind.Ready()) {
        std::cerr << "fake_system_bus_services: cannot own the names on $DBUS_SYSTEM_BUS_ADDRESS\n";
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (!ApplyOption(argv[i], manager)) {
            std::cerr << "fake_system_bus_services: unknown option " << argv[i] << "\n";
            return 2;
        }
    }
    manager.OnCall([](const FakeManagerCall& call) {
        std::cout << call.Method << ' ' << call.Unit << ' ' << call.Mode << ' '
                  << (call.InteractiveAuthorizationAllowed ? "interactive" : "not-interactive") << std::endl;
    });
    manager.OnTaken([](const FakeManagerCall& call) { std::cout << "took " << call.Method << ' ' << call.Unit << std::endl; });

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
    return application.exec();
}
