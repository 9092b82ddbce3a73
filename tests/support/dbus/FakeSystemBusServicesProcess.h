// The stand-in systemd manager and logind as a child program
// (fake_system_bus_services, tests/support/dbus/tool) on the bus named in
// $DBUS_SYSTEM_BUS_ADDRESS: for tests that run a whole program as a child
// and need the stand-ins to answer while the test itself waits on the child.
#pragma once

#include <string>
#include <vector>

#include "tests/support/dbus/ChildProcess.h"

// Path of the built helper program.
std::string FakeSystemBusServicesProgram();

class FakeSystemBusServicesProcess {
public:
    // Options as the program takes them ("--start=never", "--stop=error:<name>",
    // ...). Waits for the program to own both names.
    explicit FakeSystemBusServicesProcess(const std::vector<std::string>& options = {});

    bool Ready() const { return ready_; }
    // Manager calls that arrived since the last take, one line each:
    // "<method> <unit> <mode> interactive|not-interactive". Never waits.
    std::vector<std::string> TakeCalls();
    // The jobs the manager took so far, in order: "<method> <unit>"; the
    // last says whether the unit is left started or stopped. Never waits.
    const std::vector<std::string>& Taken();
    // The transient units started so far: "<name> <ExecStart argv...>". Never waits.
    const std::vector<std::string>& Transients();
    // The managed service's starts and ends so far, in order:
    // "service-started <pid> window-lock-free|window-lock-held port-free|port-held",
    // "service-ended <pid>". Never waits.
    const std::vector<std::string>& ServiceEvents();
    // Has the stand-in logind emit PrepareForSleep.
    bool EmitPrepareForSleep(bool goingToSleep);

private:
    void ReadLines();

    ChildProcess process_;
    bool ready_ = false;
    std::vector<std::string> calls_;
    std::vector<std::string> taken_;
    std::vector<std::string> transients_;
    std::vector<std::string> serviceEvents_;
};
