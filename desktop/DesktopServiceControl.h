// What the desktop window needs of the service manager: stop the service
// while the window is open, start it again when it closes. The window sees
// only this interface, so its tests give a fake and never need a bus.
//
// Calls return at once; the answers come later, on the main thread. Nothing
// here may wait on the manager (an authorization prompt may take minutes).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/settings_model/Globals.h"
#include "platform/bus/ServiceControl.h"
#include "platform/service/UnitInstaller.h"

// The answers are the bus layer's (platform/bus/ServiceControl.h).
using ServiceAnswer = ServiceControl::AnsweredCallback;

class DesktopServiceControl {
public:
    virtual ~DesktopServiceControl() = default;

    // Asks the manager to stop the service. `answered` gets the manager's
    // answer to the call; `stopEnded` is called once, when the stop job has
    // ended (or at once when there is nothing to wait for). The caller
    // limits how long it waits for either.
    virtual void StopService(ServiceAnswer answered, std::function<void()> stopEnded) = 0;
    // Asks the manager to start the service. `answered` gets its answer;
    // `started` is called once, when the start job has ended, with the job's
    // outcome (Done only when systemd says "done"), or at once with the
    // answer's outcome when there is no job to wait for. The caller limits
    // how long it waits for either.
    virtual void StartService(ServiceAnswer answered, ServiceAnswer started) = 0;
};

// Whether the window has asked for the service's stop and the manager has
// not yet answered its start again: read by the thread that ends the
// program when its loop hangs, which then starts the service itself.
using ServiceStopped = std::shared_ptr<std::atomic<bool>>;

// The program's service control: systemd's manager on the system bus.
class BusServiceControl : public DesktopServiceControl {
public:
    explicit BusServiceControl(ServiceControlOptions options = {},
                               ServiceStopped stopped = std::make_shared<std::atomic<bool>>(false))
        : stopped_(std::move(stopped)), bus_(svc::UnitName(QuintarServiceName), options) {}
    void StopService(ServiceAnswer answered, std::function<void()> stopEnded) override {
        stopped_->store(true);
        bus_.StopUnit(std::move(answered), std::move(stopEnded));
    }
    void StartService(ServiceAnswer answered, ServiceAnswer started) override {
        bus_.StartUnit(
            [stopped = stopped_, answered = std::move(answered)](const ServiceControlResult& result) {
                stopped->store(false);
                if (answered) {
                    answered(result);
                }
            },
            std::move(started));
    }

private:
    ServiceStopped stopped_;
    ServiceControl bus_;
};
