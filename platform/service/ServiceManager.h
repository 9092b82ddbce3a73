// The service control manager as the service framework sees it, on Linux.
//
// systemd starts the program in the foreground; there is no dispatcher
// process to talk to, so the dispatcher is played here: it runs the service's
// main routine on a thread of its own and calls the service's control handler
// on the dispatcher's thread for every control posted to it. Controls come
// from the stop signals (SIGTERM, SIGINT, SIGHUP, see StopSignals.h) and from the port
// device watch. Status reports go to systemd through sd_notify (READY=1 when
// running, STOPPING=1 when stopping, STATUS= text); nothing is sent when
// NOTIFY_SOCKET is unset.
//
// What has no Linux meaning (checkpoints, wait hints, accepted controls,
// service types) is kept in the status record for the framework's own
// bookkeeping and reaches no one but the status observer of the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace svc {

// --- numbers of the service control manager ----------------------------------
// Current state.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// Control codes.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;

// Accepted controls.
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

// Service types.
inline constexpr std::uint32_t SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr std::uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr std::uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
inline constexpr std::uint32_t SERVICE_BOOT_START = 0;
inline constexpr std::uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;

// Error control.
inline constexpr std::uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr std::uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr std::uint32_t SERVICE_ERROR_CRITICAL = 3;

// Exit code that says "see the service-specific code".
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr std::uint32_t NO_ERROR = 0;

// Device events (the event type of a SERVICE_CONTROL_DEVICEEVENT).
inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr std::uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

// The device class of serial ports, the only class the device watch reports.
inline constexpr const char* GUID_DEVCLASS_PORTS = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

// --- records ------------------------------------------------------------------
struct ServiceStatus {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
};

// A device event as the control handler receives it.
struct DeviceBroadcast {
    std::uint32_t deviceType = DBT_DEVTYP_DEVICEINTERFACE;
    std::wstring classGuid;
    std::wstring name;  // the device's name (on Linux its device node name, e.g. ttyUSB0)
};

// A filter for RegisterDeviceNotification.
struct DeviceFilter {
    std::uint32_t deviceType = 0;
    std::string classGuid;
};

using StatusHandle = std::uintptr_t;
using DeviceNotifyHandle = std::uintptr_t;

// The HandlerEx form: control code, event type, event data (device events
// only, else null); returns NO_ERROR.
using HandlerEx = std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType,
                                              const DeviceBroadcast* eventData)>;

// A service main routine gets its arguments, the service name first.
using ServiceMainFunction = std::function<void(const std::vector<std::wstring>& args)>;

struct ServiceTableEntry {
    std::wstring name;
    ServiceMainFunction main;
};

// --- errors ---------------------------------------------------------------------
// The last error of a failed call of this header on the calling thread (an
// errno value).
int GetLastServiceError();
// The system message text of an error code.
std::string SysErrorMessage(int code);

// --- the dispatcher --------------------------------------------------------------
// Runs the first service of the table: its main routine on a new thread, with
// the arguments { name }; on the calling thread it calls the registered
// control handler for every control posted, one at a time, in posting order.
// Controls posted before the handler is registered wait for it. Returns true
// when the main routine has returned; false (error set) when the table is
// empty or a dispatcher already runs. Controls still queued then are dropped.
bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

// Registers the control handler of the named service; only from a main
// routine that the dispatcher runs. Returns 0 (error set) when the name is
// not in the running dispatcher's table.
StatusHandle RegisterServiceCtrlHandlerEx(const std::wstring& serviceName, HandlerEx handler);

// Reports the status to systemd (when NOTIFY_SOCKET is set) and to the status
// observer. False (error set) for an unknown handle or a failed notification.
bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

// Asks for device events of the filter's class (only DBT_DEVTYP_DEVICEINTERFACE
// of the ports class is known). Starts the device watch set with
// SetDeviceWatchStarter; without one the error is ENOSYS, when it cannot run
// ENODEV, and 0 is returned: the service then runs without device events.
DeviceNotifyHandle RegisterDeviceNotification(StatusHandle handle, const DeviceFilter& filter);

// Queues a control for the service (any thread; a signal handler must not
// call it). Kept until a handler is registered, also when posted before the
// dispatcher starts; what is still queued when the dispatcher returns is
// dropped.
void PostServiceControl(std::uint32_t control);

// Queues a device event (SERVICE_CONTROL_DEVICEEVENT with the event type and
// a device-interface record of the ports class). Dropped unless the service
// has registered for device notifications.
void PostServiceDeviceEvent(std::uint32_t eventType, const std::wstring& deviceName);

// --- seams ------------------------------------------------------------------------
// The device layer's watch: started once, on the thread that registers for
// device notifications (the service's main routine), with the function that
// queues its events; it reports DBT_DEVICEARRIVAL and DBT_DEVICEREMOVECOMPLETE
// from any thread. Returns false when the watch cannot run.
using DeviceEventSink = std::function<void(std::uint32_t eventType, const std::wstring& deviceName)>;
using DeviceWatchStarter = std::function<bool(DeviceEventSink sink)>;
void SetDeviceWatchStarter(DeviceWatchStarter starter);

// Tests: sees every status record that SetServiceStatus is given.
using ServiceStatusObserver = std::function<void(const ServiceStatus&)>;
void SetServiceStatusObserver(ServiceStatusObserver observer);

// The sd_notify text of a status ("READY=1\nSTATUS=Running", ...). While
// running, STATUS= carries what the service says it is doing, when it said
// anything (SetServiceActivity).
std::string NotifyTextOfStatus(const ServiceStatus& status);

// What the running service is doing, in a few words for `systemctl status`
// ("Serving 2 ports: ttyUSB0, ttyUSB1"). Sent to systemd at once when
// NOTIFY_SOCKET is set, without ever waiting on it (a full socket drops the
// report: the next status report carries the text again); control characters
// are masked and the text is cut to a length systemd shows. Any thread.
void SetServiceActivity(std::string text);
// The text last given; "" before any.
std::string ServiceActivity();

}  // namespace svc
