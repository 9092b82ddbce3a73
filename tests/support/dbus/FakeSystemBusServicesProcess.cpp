/*
 * Runs the helper program as a ChildProcess and sorts the lines it prints into four lists. The
 * constructor waits up to 20 seconds for a first line that reads exactly "ready"; anything else,
 * or silence, leaves Ready() false. Each reader first calls ReadLines, which drains the lines
 * printed so far and files each by its prefix, so the lists only grow as the program writes;
 * TakeCalls alone empties its list.
 */
#include "tests/support/dbus/FakeSystemBusServicesProcess.h"

#include <chrono>
#include <utility>

namespace {
// Owning two names takes milliseconds; this is for a loaded machine.
constexpr std::chrono::milliseconds kReadyWait{20'000};
}  // namespace

std::string FakeSystemBusServicesProgram() { return KELVO_FAKE_SYSTEM_BUS_SERVICES; }

FakeSystemBusServicesProcess::FakeSystemBusServicesProcess(const std::vector<std::string>& options)
    : process_(FakeSystemBusServicesProgram(), options)
{
    // The "ready" line is consumed here, so it never reaches ReadLines.
    ready_ = process_.Running() && process_.ReadLine(kReadyWait) == "ready";
}

// rfind(prefix, 0) matches only at the start: "took StopUnit a.service" becomes "StopUnit
// a.service" in taken_, "service-" lines keep their prefix, and every other line counts as a
// manager call.
void FakeSystemBusServicesProcess::ReadLines()
{
    const std::string took = "took ";
    const std::string transient = "transient ";
    const std::string service = "service-";
    for (std::string& line : process_.TakeLines()) {
        if (line.rfind(took, 0) == 0) {
            taken_.push_back(line.substr(took.size()));
        } else if (line.rfind(transient, 0) == 0) {
            transients_.push_back(line.substr(transient.size()));
        } else if (line.rfind(service, 0) == 0) {
            serviceEvents_.push_back(std::move(line));
        } else {
            calls_.push_back(std::move(line));
        }
    }
}

std::vector<std::string> FakeSystemBusServicesProcess::TakeCalls()
{
    ReadLines();
    // std::exchange hands back the calls gathered and leaves calls_ empty, so each call is
    // returned once.
    return std::exchange(calls_, {});
}

const std::vector<std::string>& FakeSystemBusServicesProcess::Taken()
{
    ReadLines();
    return taken_;
}

const std::vector<std::string>& FakeSystemBusServicesProcess::Transients()
{
    ReadLines();
    return transients_;
}

const std::vector<std::string>& FakeSystemBusServicesProcess::ServiceEvents()
{
    ReadLines();
    return serviceEvents_;
}

bool FakeSystemBusServicesProcess::EmitPrepareForSleep(bool goingToSleep)
{
    // Sends one line on the program's standard input; false when the write failed.
    return process_.WriteLine(goingToSleep ? "sleep true" : "sleep false");
}
