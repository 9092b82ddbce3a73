// What the desktop window needs of the service manager: stop the service
// while the window is open, start it again when it closes. The window sees
// only this interface, so its tests give a fake and never need a bus.
//
// Calls return at once; the answers come later, on the main thread. Nothing
// here may wait on the manager (an authorization prompt may take minutes).
#pragma once

#include <functional>
#include <string>

// The unit the desktop stops and starts.
inline constexpr const char* kInterfaceServiceUnit = "Kelvo_Quintar_Interface.service";

enum class ServiceCallOutcome {
    Done,          // the manager took the job
    NotInstalled,  // no such unit, no service manager or no bus: nothing to say
    AccessDenied,  // not allowed, or the authorization was refused
    Failed,        // anything else: Code and BusError say what
};

struct ServiceCallResult {
    ServiceCallOutcome Outcome = ServiceCallOutcome::Done;
    int Code = 0;          // the error code shown to the user for Failed
    std::string BusError;  // the bus error's name, for the log
};

using ServiceAnswer = std::function<void(const ServiceCallResult&)>;

class DesktopServiceControl {
public:
    virtual ~DesktopServiceControl() = default;

    // Asks the manager to stop the service. `answered` gets the manager's
    // answer to the call; `stopEnded` is called once, when the stop job has
    // ended (or at once when there is nothing to wait for). The caller
    // limits how long it waits for either.
    virtual void StopService(ServiceAnswer answered, std::function<void()> stopEnded) = 0;
    // Asks the manager to start the service; `answered` gets its answer.
    virtual void StartService(ServiceAnswer answered) = 0;
};

// A service control for a machine without a service manager: every call is
// answered at once with NotInstalled.
class NoServiceControl : public DesktopServiceControl {
public:
    void StopService(ServiceAnswer answered, std::function<void()> stopEnded) override;
    void StartService(ServiceAnswer answered) override;
};
