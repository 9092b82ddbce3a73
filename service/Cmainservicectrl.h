// The service program's owner of the engine: runs the start-up server chain
// through its start-up link, opens one port controller per accepted serial
// port once that chain has ended, follows serial devices as they arrive and
// leave, and reports those steps as equipment events. It is the service's
// port owner: port discovery works on its lists and controllers. A port that
// another program holds (a window not yet closed) is tried again until free.
// Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/machine_link/Portdiscovery.h"
#include "platform/messages/Messages.h"
#include "service/ServiceEngine.h"

// How long the program's end lets the engine finish what it has started.
inline constexpr std::chrono::seconds EngineStopLimit{5};

class QTimer;

// The service's first line: the version, the settings file read and the
// servers it names (host parts only), e.g.
//   Kelvo_Quintar_Interface_Service 1.0.18.0 starting; settings file
//   "/opt/kelvo/Settings.ini"; server "gym.example.com"
std::string StartLineText(std::string_view version, const SettingsInUse& settings);
// The line at the end of the start-up: the ports found, or that none was.
std::string PortSearchText(const std::vector<std::wstring>& found);

// What systemd's status line says the service does. While the start-up
// waits for the server: that, why (the failed step's line; "" when no step
// has failed yet) and, after a failure, the pause before the next try.
std::string WaitingForServerText(const std::string& failure, std::uint32_t nextTryMs = 0);
// Once it has ended: the ports served (those another program holds named
// apart), or that no port was found.
struct ServedPort {
    std::string Name;
    bool Held = false;
};
std::string ServingText(const std::vector<ServedPort>& ports);

class MainServiceCtrl : public PortOwner {
public:
    // Loads the settings, makes the start-up link and its window and sends
    // the first server request.
    explicit MainServiceCtrl(std::unique_ptr<ServiceEngine> engine = MakeServiceEngine());
    // The program's end: the ports are closed and the start-up link deleted
    // (no event is sent), then the engine gets until the limit to finish.
    ~MainServiceCtrl() override;

    // Makes the window that receives WM_SERVICE_DEVICE and returns it.
    WindowHandle CreateServiceWindow();
    void OnServiceMessage(const WindowMessage& message);
    void OnCommResult(const WindowMessage& message);
    void OnDeviceArrived();

    // The port owner's part (called by port discovery).
    void RemovePort(const std::wstring& name) override;
    void RemoveAllPorts() override;
    std::vector<OpenPortInfo> OpenControllers() const override;
    void RequestIdentificationOfAllPorts() override;

private:
    // Declared first so that it outlives everything it made.
    std::unique_ptr<ServiceEngine> Engine;

public:
    std::unique_ptr<ServiceStartupLink> StartupSession;
    WindowHandle CommWindow = NullWindow;
    WindowHandle ServiceWindow = NullWindow;
    std::vector<std::unique_ptr<ServicePortController>> Ports;
    // The start-up chain has been started once on the second server.
    bool SecondaryServerTried = false;
    // The start-up has failed once (said once: ports wait for the server).
    bool startupFailureSaid_ = false;

private:
    // Ends the pause after a failed start-up step.
    std::unique_ptr<QTimer> startupRetry_;
    // Ends the pause before held ports are tried again.
    std::unique_ptr<QTimer> heldPortTimer_;
    HeldPortRetries heldPorts_;

public:

private:
    // Once the start-up chain has ended and the book is whole: the ports
    // found are opened, and the start-up link goes.
    void OpenPortsAtStart();
    // Once the book is whole: the ports found now that are not open yet.
    void OpenArrivedPorts();
    void OpenPort(const std::wstring& name);
    // Notes the port for another try once its controller finds it held.
    void WatchHeld(ServicePortController& port);
    void ReopenHeldPort(const std::wstring& name);
    void RequestEquipmentAgain();
    void Event(const std::wstring& text);
    // systemd's status line after the start-up: the ports served now.
    void SayPortsServed() const;
};
