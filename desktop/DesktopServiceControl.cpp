// The service control used where no service manager can be reached.
#include "desktop/DesktopServiceControl.h"

void NoServiceControl::StopService(ServiceAnswer answered, std::function<void()> stopEnded) {
    if (answered) {
        answered({ServiceControlOutcome::NotInstalled, kServiceErrorDoesNotExist, {}});
    }
    if (stopEnded) {
        stopEnded();
    }
}

void NoServiceControl::StartService(ServiceAnswer answered) {
    if (answered) {
        answered({ServiceControlOutcome::NotInstalled, kServiceErrorDoesNotExist, {}});
    }
}
