#include "tests/support/dbus/FakeSystemBusServicesProcess.h"

#include <chrono>

namespace {
// Owning two names takes milliseconds; this is for a loaded machine.
constexpr std::chrono::milliseconds kReadyWait{20'000};
}  // namespace

std::string FakeSystemBusServicesProgram() { return KELVO_FAKE_SYSTEM_BUS_SERVICES; }

FakeSystemBusServicesProcess::FakeSystemBusServicesProcess(const std::vector<std::string>& options)
    : process_(FakeSystemBusServicesProgram(), options)
{
    ready_ = process_.Running() && process_.ReadLine(kReadyWait) == "ready";
}

bool FakeSystemBusServicesProcess::EmitPrepareForSleep(bool goingToSleep)
{
    return process_.WriteLine(goingToSleep ? "sleep true" : "sleep false");
}
