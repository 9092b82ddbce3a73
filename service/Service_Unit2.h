// The service module: the program's one service, "Kelvo_Quintar_Interface".
// It makes the engine owner, asks for port device events when the service
// starts, turns device arrivals and removals into WM_SERVICE_DEVICE messages
// to the engine and hands every other control to the framework. It writes the
// trace files "log.txt" (each start) and "svclog.txt" (each control).
#pragma once

#include <memory>

#include "engine/settings_model/Globals.h"
#include "platform/devices/DeviceNotifier.h"
#include "platform/messages/Messages.h"
#include "service/Cmainservicectrl.h"
#include "service/KelvoSvcMgr.h"

inline constexpr const char* StartTraceFileName = "log.txt";
inline constexpr const char* ControlTraceFileName = "svclog.txt";

class TQuintar_Interface_Service : public TKelvoService {
public:
    // Makes the engine owner, except in a run that installs or uninstalls the
    // service: such a run starts no engine and talks to no server.
    explicit TQuintar_Interface_Service(TKelvoServiceApplication* owner);
    // Deletes the engine owner, which closes the ports.
    ~TQuintar_Interface_Service() override;

    void DoStart() override;
    TKelvoServiceController GetServiceController() override;

    void PostDeviceArrived();
    void PostDeviceRemoved();

    MainServiceCtrl* Engine() const { return Ctrl.get(); }

private:
    svc::DeviceNotifyHandle DeviceNotification = 0;
    std::unique_ptr<MainServiceCtrl> Ctrl;
    WindowHandle ServiceWindow = NullWindow;
    // The serial-device watch that RegisterDeviceNotification starts; it
    // hands arrivals and removals to the service manager's control queue.
    std::unique_ptr<DeviceNotifier> PortWatch;
};

// The control handler (on the dispatcher's thread).
std::uint32_t ServiceController(std::uint32_t ctrlCode, std::uint32_t eventType, const svc::DeviceBroadcast* eventData);

extern TQuintar_Interface_Service* Quintar_Interface_Service;
