// The service module and its control handler.
#include "service/Service_Unit2.h"

#include <cstdio>
#include <string>

#include "platform/service/TraceFile.h"
#include "platform/text/Text.h"

// The service module the control handler reads; while it is null, device events and all other
// controls are dropped.
TQuintar_Interface_Service* Quintar_Interface_Service = nullptr;

namespace {

// The wParam of WM_SERVICE_DEVICE: tells the engine owner whether a device arrived or was removed.
constexpr WPARAM DeviceArrivedCode = 1;
constexpr WPARAM DeviceRemovedCode = 2;

// Formats a handle for the trace as lowercase hex with no "0x". The buffer holds two digits per
// byte of uintptr_t plus the terminator, so an 8-byte value needs at most 17 characters.
std::string HexWithoutPrefix(std::uintptr_t value) {
    char buffer[2 * sizeof value + 1];
    std::snprintf(buffer, sizeof buffer, "%jx", static_cast<std::uintmax_t>(value));
    return buffer;
}

}  // namespace

TQuintar_Interface_Service::TQuintar_Interface_Service(TKelvoServiceApplication* owner)
    : TKelvoService(owner, QuintarServiceName) {
    // Stop is accepted, pause is not; the service runs under the default
    // account with no password, whatever a designer once set.
    SetAllowPause(false);
    SetDisplayName(QuintarServiceName);
    SetLoadGroup(L"");
    SetPassword(L"");
    SetServiceStartName(L"");
    SetName(QuintarServiceName);
    // An install or uninstall run makes no engine owner, no window and no device watch, so it
    // never touches ports or servers.
    if (owner == nullptr || !owner->Installing()) {
        Ctrl = std::make_unique<MainServiceCtrl>();
        ServiceWindow = Ctrl->CreateServiceWindow();
        // Runs on the service's main routine when it registers for device
        // events; the module outlives that routine.
        svc::SetDeviceWatchStarter([this](svc::DeviceEventSink sink) {
            // The watch turns each port change into the service manager's event code and a wide
            // port name, then hands both to the sink.
            PortWatch = std::make_unique<DeviceNotifier>(
                [sink](DeviceChange change, const std::string& portName) {
                    sink(change == DEVICE_ARRIVED ? svc::DBT_DEVICEARRIVAL : svc::DBT_DEVICEREMOVECOMPLETE,
                         Utf8ToWide(portName));
                },
                DeviceNotifierOptionsFromEnvironment());
            // The main routine gets the watch's start result.
            return PortWatch->Start();
        });
    }
}

TQuintar_Interface_Service::~TQuintar_Interface_Service() {
    // The control handler reads ServiceWindow: once the engine is going,
    // device events are no longer posted.
    ServiceWindow = NullWindow;
    // The starter is cleared before the watch is stopped, because its lambda captures this and
    // must not run again once the module is going.
    svc::SetDeviceWatchStarter(nullptr);
    // The watch is stopped before the engine owner is deleted.
    PortWatch.reset();
    Ctrl.reset();
}

// Registers for device-interface events of the ports class on the service's status handle and
// traces each step to log.txt. A registration that returns 0 is traced with its error code and
// message, but the start still goes on to the framework.
void TQuintar_Interface_Service::DoStart() {
    {
        svc::TraceFile trace(StartTraceFileName);
        trace.WriteLine("TService1::DoStart");
        svc::DeviceFilter filter;
        filter.deviceType = svc::DBT_DEVTYP_DEVICEINTERFACE;
        filter.classGuid = svc::GUID_DEVCLASS_PORTS;
        trace.WriteLine("StatusHandle " + std::to_string(StatusHandle()));
        DeviceNotification = svc::RegisterDeviceNotification(StatusHandle(), filter);
        trace.WriteLine("RegisterDeviceNotification returned: " + HexWithoutPrefix(DeviceNotification));
        if (DeviceNotification == 0) {
            const int code = svc::GetLastServiceError();
            trace.WriteLine("Error: " + std::to_string(static_cast<unsigned>(code)) + ": " +
                            svc::SysErrorMessage(code));
        }
    }
    // The framework start runs after the trace's scope has ended.
    TKelvoService::DoStart();
}

TKelvoServiceController TQuintar_Interface_Service::GetServiceController() { return ServiceController; }

void TQuintar_Interface_Service::PostDeviceArrived() {
    // Nothing is posted once the destructor has cleared the window.
    if (ServiceWindow != NullWindow) {
        PostMessage(ServiceWindow, WM_SERVICE_DEVICE, DeviceArrivedCode, 0);
    }
}

void TQuintar_Interface_Service::PostDeviceRemoved() {
    if (ServiceWindow != NullWindow) {
        PostMessage(ServiceWindow, WM_SERVICE_DEVICE, DeviceRemovedCode, 0);
    }
}

// Runs on the dispatcher's thread and traces every control to svclog.txt. Only device-interface
// arrivals and completed removals become posts; other device event types are ignored. Every other
// control goes to the framework, and the result is always NO_ERROR.
std::uint32_t ServiceController(std::uint32_t ctrlCode, std::uint32_t eventType, const svc::DeviceBroadcast* eventData) {
    svc::TraceFile trace(ControlTraceFileName);
    trace.WriteLine("ServiceController: " + std::to_string(ctrlCode));
    // The global is read once, so the null test and the call use the same pointer.
    TQuintar_Interface_Service* service = Quintar_Interface_Service;
    if (ctrlCode == svc::SERVICE_CONTROL_DEVICEEVENT) {
        if (eventData != nullptr && eventData->deviceType == svc::DBT_DEVTYP_DEVICEINTERFACE && service != nullptr) {
            if (eventType == svc::DBT_DEVICEARRIVAL) {
                trace.WriteLine("Device arrived: " + WideToUtf8(eventData->name));
                service->PostDeviceArrived();
            } else if (eventType == svc::DBT_DEVICEREMOVECOMPLETE) {
                trace.WriteLine("Device removed: " + WideToUtf8(eventData->name));
                service->PostDeviceRemoved();
            }
        }
    } else if (service != nullptr) {
        service->Controller(ctrlCode);
    }
    return svc::NO_ERROR;
}
