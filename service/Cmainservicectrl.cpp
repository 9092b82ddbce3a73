// The service's engine owner: start-up, port opening, device arrivals and
// removals, and the equipment events of those steps.
#include "service/Cmainservicectrl.h"

#include <QTimer>

#include <exception>

#include "engine/server/StartupBackoff.h"
#include "platform/http/Http.h"
#include "platform/http/ServerAddress.h"
#include "platform/log/Log.h"
#include "platform/service/ServiceManager.h"
#include "platform/text/Text.h"

namespace {

// The two WParam values of WM_SERVICE_DEVICE that OnServiceMessage tells apart. Any other value
// opens or removes no port, but the status line is still refreshed.
constexpr WPARAM DeviceArrived = 1;
constexpr WPARAM DeviceRemoved = 2;

constexpr const char* ProgramName = "Kelvo_Quintar_Interface_Service";

// The host of an address as set (never an account typed into it) and, where
// no request can go to it, that it must be corrected: the host alone would
// read as a good address.
std::string ServerAsSet(const std::string& address, const char* key) {
    // The address is quoted through AddressForLog. Only when IsServerAddress rejects it are the
    // settings key and the correction note added, so a bad value never reads as a usable host.
    std::string text = "\"" + AddressForLog(address) + "\"";
    if (!IsServerAddress(address)) {
        text += std::string(" (") + key +
                " is not a host name with an optional :port, without https://, a path or an account: no request "
                "goes to it until it is corrected)";
    }
    return text;
}

}  // namespace

// The pieces are added in a fixed order: program name and version, the masked settings file, a
// note when the file is missing, then the server or its absence. An empty second server adds
// nothing at all.
std::string StartLineText(std::string_view version, const SettingsInUse& settings) {
    std::string line = std::string(ProgramName) + " " + std::string(version) + " starting; settings file \"" +
                       ControlsMasked(settings.File) + "\"";
    if (!settings.FileExists) {
        line += " (not there: defaults used)";
    }
    if (settings.Server.empty()) {
        line += "; no server set (Address is empty)";
    } else {
        line += "; server " + ServerAsSet(settings.Server, "Address");
    }
    if (!settings.SecondServer.empty()) {
        line += ", second server " + ServerAsSet(settings.SecondServer, "SecondaryAddress");
    }
    return line;
}

// An empty list gives the no-port sentence. One name takes "port" and more take "ports". Each name
// is converted from wide text and masked; the first follows a space and each later one a comma and
// space.
std::string PortSearchText(const std::vector<std::wstring>& found) {
    if (found.empty()) {
        return "No serial port found (no USB serial adapter of a known kind is plugged in); a port opens when one "
               "is plugged in";
    }
    std::string line = found.size() == 1 ? "Opening the serial port" : "Opening the serial ports";
    for (std::size_t i = 0; i < found.size(); ++i) {
        line += (i == 0 ? " " : ", ") + ControlsMasked(WideToUtf8(found[i]));
    }
    return line;
}

std::string WaitingForServerText(const std::string& failure, std::uint32_t nextTryMs) {
    std::string text = "Waiting for the server: no port opens until it has answered the start-up";
    // With no failure text only the base sentence is returned, even when a pause was passed. A
    // pause of 0 is never mentioned.
    if (failure.empty()) return text;
    text += "; last try: " + failure;
    if (nextTryMs != 0) text += "; next try in " + PauseText(nextTryMs);
    return text;
}

// Held ports are listed apart and left out of the count. For example, A served and B held gives
// "Serving 1 port: A; held by another program, tried again: B". With every port held the text
// begins "Serving 0 ports".
std::string ServingText(const std::vector<ServedPort>& ports) {
    if (ports.empty()) {
        return "No serial port found; a port opens when an adapter of a known kind is plugged in";
    }
    std::string served;
    std::string held;
    std::size_t servedCount = 0;
    for (const ServedPort& port : ports) {
        std::string& list = port.Held ? held : served;
        list += (list.empty() ? "" : ", ") + port.Name;
        servedCount += port.Held ? 0 : 1;
    }
    std::string text = "Serving " + std::to_string(servedCount) + (servedCount == 1 ? " port" : " ports");
    if (!served.empty()) {
        text += ": " + served;
    }
    if (!held.empty()) {
        text += "; held by another program, tried again: " + held;
    }
    return text;
}

// heldPorts_ gets two callbacks that start and stop heldPortTimer_ with the pause it asks for.
// Both timers are declared before heldPorts_, so they already exist when it is built.
MainServiceCtrl::MainServiceCtrl(std::unique_ptr<ServiceEngine> engine)
    : Engine(std::move(engine)),
      startupRetry_(std::make_unique<QTimer>()),
      heldPortTimer_(std::make_unique<QTimer>()),
      heldPorts_([this](std::uint32_t pauseMs) { heldPortTimer_->start(static_cast<int>(pauseMs)); },
                 [this] { heldPortTimer_->stop(); }) {
    // Single-shot: each failed start-up step arms exactly one later request.
    startupRetry_->setSingleShot(true);
    QObject::connect(startupRetry_.get(), &QTimer::timeout, [this] { RequestEquipmentAgain(); });
    heldPortTimer_->setSingleShot(true);
    // When the held-port pause ends, heldPorts_.Retry is given ReopenHeldPort as the action for a
    // held port's name.
    QObject::connect(heldPortTimer_.get(), &QTimer::timeout,
                     [this] { heldPorts_.Retry([this](const std::wstring& name) { ReopenHeldPort(name); }); });
    // The start line and the waiting status are set before the settings load and before the first
    // server request.
    LogInfo(StartLineText(KELVO_VERSION, Engine->SettingsRead()));
    svc::SetServiceActivity(WaitingForServerText(""));
    Engine->LoadSettings();
    StartupSession = Engine->MakeStartupLink();
    // The link's results come back through CommWindow to OnCommResult. From here on, the start-up
    // chain moves forward in that handler.
    CommWindow = AllocateHWnd([this](const WindowMessage& message) { OnCommResult(message); });
    StartupSession->SetOwnerWindow(CommWindow);
    StartupSession->RequestEquipment();
}

// The deadline is taken first, so the time spent closing ports counts against EngineStopLimit. The
// retry timer and held list go before anything else, so no timer fires into a half-torn object.
MainServiceCtrl::~MainServiceCtrl() {
    const auto deadline = std::chrono::steady_clock::now() + EngineStopLimit;
    startupRetry_->stop();
    heldPorts_.Clear();
    // Freeing ServiceWindow early stops device messages from reaching a controller that is being
    // torn down.
    DeallocateHWnd(ServiceWindow);
    ServiceWindow = NullWindow;
    // Deleting the link releases CommWindow.
    StartupSession.reset();
    // Each controller stops its port thread and closes its port.
    for (auto& port : Ports) {
        port.reset();
    }
    Ports.clear();
    OpenPorts.clear();
    FoundPorts.clear();
    PortLines.clear();
    // The engine stops last, after every controller and the link are gone, and it gets only what
    // remains of the deadline.
    Engine->Shutdown(deadline);
}

WindowHandle MainServiceCtrl::CreateServiceWindow() {
    // Messages sent to this window reach OnServiceMessage.
    ServiceWindow = AllocateHWnd([this](const WindowMessage& message) { OnServiceMessage(message); });
    return ServiceWindow;
}

void MainServiceCtrl::OnServiceMessage(const WindowMessage& message) {
    if (message.Msg != WM_SERVICE_DEVICE) {
        return;
    }
    // An arrival is deferred until the book is whole. A removal goes straight to the engine, with
    // this object as the port owner.
    if (message.WParam == DeviceArrived) {
        OnDeviceArrived();
    } else if (message.WParam == DeviceRemoved) {
        Engine->FindRemovedPorts(*this);
    }
    SayPortsServed();
}

void MainServiceCtrl::SayPortsServed() const {
    // While the start-up runs, the status says what it waits for.
    if (StartupSession) {
        return;
    }
    std::vector<ServedPort> served;
    // Null entries are skipped. Each listed port is masked and marked as held or not.
    for (const auto& port : Ports) {
        if (port) {
            served.push_back({ControlsMasked(port->PortName()), port->PortHeld()});
        }
    }
    svc::SetServiceActivity(ServingText(served));
}

// A trace with a second server configured: the first Done restarts the chain there and sets
// SecondaryServerTried. The next Done restores the primary and defers opening the ports. Without a
// second server, the first Done does that at once.
void MainServiceCtrl::OnCommResult(const WindowMessage& message) {
    if (message.Msg != WM_COMM_RESULT) {
        return;
    }
    if (message.WParam == StartupResult::Done) {
        if (!SecondaryServerTried && Engine->SecondaryServerConfigured()) {
            if (StartupSession) {
                StartupSession->InitSecondaryServer();
            }
            SecondaryServerTried = true;
            return;
        }
        if (StartupSession) {
            StartupSession->RestorePrimaryServer();
        }
        // What the program before this one left (the window's waiting
        // results, its identities) is in the book before a login is
        // answered or a copy judged: the ports wait for it.
        Engine->WhenBookWhole([this] { OpenPortsAtStart(); });
    } else if (message.WParam == StartupResult::Failed) {
        // The explanation is logged only once. Later failures change only the status line.
        if (!startupFailureSaid_) {
            startupFailureSaid_ = true;
            LogInfo("Start-up: no port opens until the server has answered; asking it again after a pause that "
                    "grows while it fails the same way");
        }
        // With no link, there is no reason and the pause is 0, so the status says only that it is
        // waiting, and no timer is armed.
        const StartupWait wait = StartupSession ? StartupSession->Waiting() : StartupWait{};
        // The link's pause: a server refusing the account is not hammered.
        const std::uint32_t pauseMs = StartupSession ? StartupSession->RetryPauseMs() : 0;
        svc::SetServiceActivity(WaitingForServerText(wait.Failing ? wait.Why : "", pauseMs));
        // A timer, not a sleep: a stop or a device change is not held up.
        if (StartupSession) {
            startupRetry_->start(static_cast<int>(pauseMs));
        }
    }
}

void MainServiceCtrl::OpenPortsAtStart() {
    // FoundPorts is not cleared before this scan. A copy is walked, so the loop still holds if
    // something reached from OpenPort changes the list.
    Engine->ScanPorts(*this);
    if (FoundPorts.empty()) {
        LogWarning(PortSearchText(FoundPorts));
        Event(L"No ports found!");
    } else {
        LogInfo(PortSearchText(FoundPorts));
    }
    // A port that a device arrival opened while the start-up still ran
    // keeps its controller: a second one could not open the port.
    const std::vector<std::wstring> found = FoundPorts;
    for (const std::wstring& name : found) {
        if (!Engine->IsOpenPort(*this, name)) {
            OpenPort(name);
        }
    }
    // Deleting the link releases CommWindow as well.
    StartupSession.reset();
    SayPortsServed();
    Event(L"Service started");
}

void MainServiceCtrl::RequestEquipmentAgain() {
    // When the retry timer fires after the ports have opened, the link is gone and nothing is
    // sent.
    if (StartupSession) {
        StartupSession->RequestEquipment();
    }
}

void MainServiceCtrl::OnDeviceArrived() {
    Engine->WhenBookWhole([this] {
        OpenArrivedPorts();
        SayPortsServed();
    });
}

void MainServiceCtrl::OpenArrivedPorts() {
    // Clearing first makes the list hold only the ports present now. Ports already open are
    // skipped. The reopening event is sent even when OpenPort made no controller.
    FoundPorts.clear();
    Engine->ScanPorts(*this);
    const std::vector<std::wstring> found = FoundPorts;
    for (const std::wstring& name : found) {
        if (!Engine->IsOpenPort(*this, name)) {
            OpenPort(name);
            Event(L"Re-Opening port " + name);
        }
    }
}

void MainServiceCtrl::RemovePort(const std::wstring& name) {
    const std::string wanted = WideToUtf8(name);
    // Only the first controller whose UTF-8 name matches is removed. It is deleted before the
    // erase and dropped from the engine's open list. If no name matches, nothing happens.
    for (auto it = Ports.begin(); it != Ports.end(); ++it) {
        if ((*it)->PortName() == wanted) {
            it->reset();
            Ports.erase(it);
            Engine->RemoveFromOpenPorts(*this, name);
            Event(L"Disconnecting port: " + name);
            return;
        }
    }
}

void MainServiceCtrl::RemoveAllPorts() {
    // One event per controller, with a 0-based index. The engine's RemoveFromOpenPorts is not
    // called here; this object's own lists are cleared instead.
    for (std::size_t i = 0; i < Ports.size(); ++i) {
        Ports[i].reset();
        Event(L"Deleting port index " + IntToWStr(static_cast<long long>(i)));
    }
    Ports.clear();
    PortLines.clear();
    FoundPorts.clear();
    OpenPorts.clear();
}

std::vector<OpenPortInfo> MainServiceCtrl::OpenControllers() const { return ControllersOf(Ports); }

void MainServiceCtrl::RequestIdentificationOfAllPorts() { RequestIdentificationOf(Ports); }

void MainServiceCtrl::OpenPort(const std::wstring& name) {
    std::unique_ptr<ServicePortController> controller = Engine->MakePortController(WideToUtf8(name));
    // When no controller can be made, only a warning is logged and neither list changes.
    if (!controller) {
        LogWarning("no port controller could be made for " + WideToUtf8(name));
        return;
    }
    // The reference is taken before the move. Moving the unique_ptr keeps the object at the same
    // address, so WatchHeld gets a valid reference.
    ServicePortController& opened = *controller;
    Ports.push_back(std::move(controller));
    OpenPorts.push_back(name);
    WatchHeld(opened);
}

void MainServiceCtrl::WatchHeld(ServicePortController& port) {
    ServicePortController* watched = &port;
    // Once the controller knows whether it could open its port, a held port is noted for another
    // try. The status line is refreshed either way.
    port.WhenOutcomeKnown([this, watched] {
        if (watched->PortHeld()) {
            heldPorts_.Add(Utf8ToWide(watched->PortName()));
        }
        SayPortsServed();
    });
}

void MainServiceCtrl::ReopenHeldPort(const std::wstring& name) {
    const std::string portName = WideToUtf8(name);
    // A port removed meanwhile is not looked for again.
    const std::size_t before = Ports.size();
    ServicePortController* reopened =
        ReopenHeldPortIn(Ports, portName, [&] { return Engine->MakePortController(portName); });
    // A null result with a shorter list is treated as a port dropped because no controller could
    // be made: it is warned about and removed from the engine's open ports. A null result with the
    // same size changes nothing further.
    if (reopened != nullptr) {
        WatchHeld(*reopened);
    } else if (Ports.size() < before) {
        LogWarning("no port controller could be made for " + portName);
        Engine->RemoveFromOpenPorts(*this, name);
    }
    SayPortsServed();
}

void MainServiceCtrl::Event(const std::wstring& text) {
    // A failure to queue the event becomes a warning, so it never ends the destructor or a message
    // handler that called this.
    try {
        Engine->LogEquipmentEvent(text);
    } catch (const std::exception& e) {
        LogWarning(std::string("equipment event not queued: ") + e.what());
    } catch (...) {
        LogWarning("equipment event not queued");
    }
}
