// The main-thread side of one serial port: it owns the port's thread, an idle
// server link and one server link per machine address that a machine has
// logged in at on the port. A machine's link that an earlier controller of
// the port left kept (the adapter dropped out and came back, maybe under
// another name) is taken back for that machine's next login or result.
// It hands the card logins and result frames that the port thread reports to
// the machine's link, and gives the port thread the replies the links queue.
// Before it starts the port it can probe the port for a data panel; a port
// whose required probe failed leaves the controller inert. The probe runs on
// a worker (PanelProbe): the controller starts the port, or stays inert or
// held, when the outcome reaches the main loop.
//
// Everything here runs on the main thread (constructor, destructor and the
// procedures of its message windows).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/machine_link/Cserialcommthread.h"
#include "engine/machine_link/MachineLink.h"
#include "engine/machine_link/PanelProbe.h"
#include "platform/messages/Messages.h"

// The most machine links one port keeps: one per machine address, which is
// two hex digits. A login of another machine type at an address takes that
// address's link over only when the link has no work pending; a link with
// work pending (a member listed at its machine counts) is never closed before
// its port.
inline constexpr std::size_t MAX_MACHINE_LINKS = 0x100;

class SerialCommCtrl {
public:
    // Starts the port's panel probe when UseZephraPanelPort is set (the port
    // opens when a panel answered, the controller stays inert when none
    // did), else opens the port at once: the port thread is made and
    // started, the idle link ("FFFF") made, and the identification request
    // queued. The links come from `links`, which must outlive the controller.
    SerialCommCtrl(std::string portName, MachineLinkFactory& links, PortLineHooks hooks = {});
    // Ends a probe still running, stops and deletes the port thread (closing
    // the port), then the idle link, then every machine link in key order.
    ~SerialCommCtrl();
    SerialCommCtrl(const SerialCommCtrl&) = delete;
    SerialCommCtrl& operator=(const SerialCommCtrl&) = delete;

    // Queues "$01VB00\r" for the port (it goes out as "$01VB73\r"); nothing
    // on an inert controller.
    void RequestIdentification();

    const std::string& PortName() const { return PortName_; }
    // False while the probe runs.
    bool PanelProbeFailed() const { return PanelProbeFailed_; }
    // True while the panel probe runs: the port is neither open nor inert yet.
    bool Probing() const { return Probe != nullptr && !ProbeEnded_; }
    // Calls `known` once the controller's port runs, is inert or is held:
    // at once when that is known already, else (main thread) when the panel
    // probe's outcome comes; never after the controller is deleted.
    void WhenOutcomeKnown(std::function<void()> known);
    // True when the port (or its panel probe) could not be opened because
    // another program held it; the controller then reads nothing. A port the
    // user may not use is not held: it is not worth trying again.
    bool PortHeld() const;
    // True once the port's device has vanished under the running port, or
    // was not there when the port (or its panel probe) was opened (an
    // adapter out for a moment as a held port was tried again): such a
    // controller reads nothing, and goes at the device's removal, so that
    // its return opens the port afresh.
    bool DeviceGone() const;

    // For the owner's and the tests' eyes.
    SerialCommThread* Thread() const { return PortThread.get(); }
    std::size_t MachineLinkCount() const { return MachineSessions.size(); }
    MachineLink* FindMachineLink(const std::string& machineKey) const;

private:
    // Makes and starts the port thread and the idle link, and asks the
    // machines who they are.
    void StartPort();
    void OnPanelProbed(const PanelProbeOutcome& outcome);
    void OnSerialNotify(const WindowMessage& message);
    void OnCommResult(const WindowMessage& message);
    void HandleWaitingLogins();
    void HandleResultFrames();
    void HandOverResult(const MachineFrame& result, const std::string& logPrefix);
    // The lower-cased card number of a login frame ("" when it cannot be
    // read) and its machine type and address.
    std::string HandleFrame(const MachineFrame& loginFrame, std::string& machineType, std::string& address);
    // One card login at one machine; the reply the link has at once, or "".
    std::string HandleLogin(const std::string& machineType, const MachineFrame& loginFrame,
                            const std::string& address, const std::string& card);
    // Frees the address of a new machine key (the key has no link yet):
    // true when no link holds the address or its link, of another machine
    // type and without work, was closed; false (logged) when that link has
    // work pending or its key differs from this one only in letter case,
    // which would take this one's replies, or when a link of this port kept
    // since the port came back holds the address with work.
    bool FreeAddressFor(const std::string& key);

    using Sessions = std::map<std::string, std::unique_ptr<MachineLink>>;
    // The link that holds the address of a machine key; end() when none.
    Sessions::iterator AddressHolder(const std::string& key);

    MachineLinkFactory& Links;
    // By MachineKey; never two keys of one address.
    Sessions MachineSessions;
    WindowHandle NotifyWindow = NullWindow;  // released by the port thread
    WindowHandle ServerWindow = NullWindow;  // released here, after the last link
    std::unique_ptr<SerialCommThread> PortThread;
    std::unique_ptr<MachineLink> DefaultLink;
    std::string PortName_;
    // The port's name and where its adapter gives it (USB interface and
    // place), read when the controller is made: the machines' links kept
    // since an earlier controller of that port went are found by it.
    PortIdentity Identity_;
    bool PanelProbeFailed_ = false;
    // The panel probe could not open the port: another program held it.
    bool ProbeHeld_ = false;
    // The probe found no device at the port's name.
    bool ProbeDeviceMissing_ = false;
    // Kept for the port thread, which starts once the panel answered.
    PortLineHooks Hooks;
    std::unique_ptr<PanelProbe> Probe;
    bool ProbeEnded_ = false;
    std::function<void()> OutcomeKnown;
};
