// Declarations of the service framework (KelvoSvcMgr): the enumerations that
// describe a service to the service manager, the event forms of a service,
// the control handler's form and the service thread's control message.
// Nothing here runs code.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/service/ServiceManager.h"
#include "platform/service/ThreadMessages.h"

class TKelvoService;

// Sent to the service manager as the value plus one (SERVICE_STOPPED = 1 ...).
enum TCurrentStatus { csStopped, csStartPending, csStopPending, csRunning, csContinuePending, csPausePending, csPaused };

// SERVICE_ERROR_IGNORE (0) .. SERVICE_ERROR_CRITICAL (3).
enum TErrorSeverity { esIgnore, esNormal, esSevere, esCritical };

// SERVICE_BOOT_START (0) .. SERVICE_DISABLED (4).
enum TStartType { stBoot, stSystem, stAuto, stManual, stDisabled };

// SERVICE_WIN32_OWN_PROCESS, SERVICE_KERNEL_DRIVER, SERVICE_FILE_SYSTEM_DRIVER.
enum TKelvoServiceType { stWin32, stDevice, stFileSystem };

// Events of a service. The flag of the start, stop, pause and continue events
// starts true; a handler may clear it to refuse.
using TKelvoServiceEvent = std::function<void(TKelvoService* sender)>;
using TStartEvent = std::function<void(TKelvoService* sender, bool& started)>;
using TStopEvent = std::function<void(TKelvoService* sender, bool& stopped)>;
using TPauseEvent = std::function<void(TKelvoService* sender, bool& paused)>;
using TContinueEvent = std::function<void(TKelvoService* sender, bool& continued)>;

// The control handler (HandlerEx form: control, event type, event data).
using TKelvoServiceController = svc::HandlerEx;

// Carries a control code to the service thread: wParam = the code, lParam 0.
inline constexpr unsigned WM_SERVICE_CONTROL = svc::WM_USER + 1;
