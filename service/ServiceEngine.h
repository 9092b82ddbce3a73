// What the service's engine owner (MainServiceCtrl) needs of the engine, as
// a small interface. The engine proper (server link in engine/server, port
// controllers and port discovery in engine/machine_link, the settings loader
// and equipment events) plugs in behind it: MakeServiceEngine() gives the
// engine the program is linked with (LinkedServiceEngine); the engine owner's
// tests give one of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/server/StartupBackoff.h"
#include "platform/messages/Messages.h"

class MainServiceCtrl;

// The start-up server link: a CommunicationCtrl with id "1" and port "0".
// Deleting it stops its worker thread and releases the owner window given to
// SetOwnerWindow (nothing is posted to it afterwards).
class ServiceStartupLink {
public:
    virtual ~ServiceStartupLink() = default;
    // The window that receives WM_COMM_RESULT with StartupResult codes.
    virtual void SetOwnerWindow(WindowHandle window) = 0;
    // Starts the start-up chain on the server the link is pointed at.
    virtual void RequestEquipment() = 0;
    // Points the link at the second server and runs the chain there.
    virtual void InitSecondaryServer() = 0;
    // Back to the primary server when the second one is in use.
    virtual void RestorePrimaryServer() = 0;
    // The pause before RequestEquipment after a failed step: it grows while
    // the server fails the same way (a refused account is not hammered).
    virtual std::uint32_t RetryPauseMs() const = 0;
    // What the start-up waits for (why the last step failed, when the next
    // try goes), for the unit's status text.
    virtual StartupWait Waiting() const = 0;
};

// The result codes the start-up link posts (COMM_START_DONE, COMM_FAILED).
struct StartupResult {
    static constexpr WPARAM Done = 678;
    static constexpr WPARAM Failed = -1;
};

// One port controller (SerialCommCtrl). Deleting it stops its port thread and
// closes its port.
class ServicePortController {
public:
    virtual ~ServicePortController() = default;
    // The port's name as 8-bit text.
    virtual std::string PortName() const = 0;
    // Its device vanished under the running port.
    virtual bool DeviceGone() const { return false; }
    // Asks the machines on the port who they are.
    virtual void RequestIdentification() {}
    // Another program held the port (or its panel probe's open): the owner
    // tries it again.
    virtual bool PortHeld() const { return false; }
    // Calls `known` once PortHeld can tell: at once, or on the main loop when
    // the port's panel probe has ended; never after the controller is gone.
    virtual void WhenOutcomeKnown(std::function<void()> known) { known(); }
};

// What the start line names: the settings file read and the servers it sets.
struct SettingsInUse {
    std::string File;
    bool FileExists = false;
    std::string Server;        // as set; empty when none
    std::string SecondServer;  // empty when none
};

class ServiceEngine {
public:
    virtual ~ServiceEngine() = default;

    // Reads Settings.ini into the process-wide settings.
    virtual void LoadSettings() = 0;
    // The settings file and servers LoadSettings read (for the start line).
    virtual SettingsInUse SettingsRead() const { return {}; }
    virtual std::unique_ptr<ServiceStartupLink> MakeStartupLink() = 0;
    // Makes the controller of one port; it opens the port at once.
    virtual std::unique_ptr<ServicePortController> MakePortController(const std::string& portName) = 0;

    // Port discovery on the owner's lists (the service's rules: no
    // already-open test): refills owner.FoundPorts and owner.PortLines.
    virtual void ScanPorts(MainServiceCtrl& owner) = 0;
    // After a device removal: calls owner.RemovePort for each controller whose
    // port is gone, or owner.RemoveAllPorts when no accepted port is present.
    virtual void FindRemovedPorts(MainServiceCtrl& owner) = 0;
    // An entry of owner.OpenPorts equals the name.
    virtual bool IsOpenPort(const MainServiceCtrl& owner, const std::wstring& name) const;
    // Erases every entry equal to the name from owner.OpenPorts.
    virtual void RemoveFromOpenPorts(MainServiceCtrl& owner, const std::wstring& name);

    // Calls `whole` on the main thread once the engine's book holds what
    // the folder of kept results held at the start (what the program before
    // this one left: waiting results, held ones, the identities of what it
    // acknowledged): at once when it does already, never after Shutdown.
    // No port opens before, so that no login is answered and no copy judged
    // without it.
    virtual void WhenBookWhole(std::function<void()> whole) { whole(); }

    // The process-wide SecondaryServerConfigured.
    virtual bool SecondaryServerConfigured() const = 0;
    // Queues an equipment event (made only while the equipment id of the
    // server in use is known); failures are the engine's to swallow.
    virtual void LogEquipmentEvent(const std::wstring& text) = 0;

    // Called once at the program's end, after the ports and the start-up link
    // are gone: lets queued work (events, results not yet taken by the server)
    // end until the deadline, then returns.
    virtual void Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// The engine this program is linked with.
std::unique_ptr<ServiceEngine> MakeServiceEngine();
