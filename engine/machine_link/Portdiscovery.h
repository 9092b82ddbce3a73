// Port discovery: which serial ports present now belong to the supported
// adapters (USB-serial adapters, the older data box, the data panel), which
// of them to open (ScanPorts) and which open ports have gone
// (FindRemovedPorts). The lists it fills and the two removal operations
// belong to the front-end object that owns the ports, the PortOwner.
//
// Main thread only; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/machine_link/Cserialcommctrl.h"
#include "platform/text/Text.h"

// One present port as the device walk reads it.
struct DiscoveredPort {
    std::wstring PortName;
    std::wstring FriendlyName;  // "ERROR" when the device has none
    std::wstring HardwareId;    // "ERROR" when the device has none
    std::string Driver;         // "ftdi_sio"; "" when the device has none
};

// A controller in the owner's Ports list, as discovery sees it.
struct OpenPortInfo {
    std::wstring Name;        // the controller's port name
    bool DeviceGone = false;  // its device vanished under the running port
};

// The role of the front end that owns the ports: the four lists and the two
// removal operations. Discovery fills PortLines and FoundPorts, reads
// OpenPorts and the controllers, and asks for removals; the front end makes
// the controllers for FoundPorts and keeps OpenPorts. All on the main thread.
class PortOwner {
public:
    PortOwner() = default;
    virtual ~PortOwner() = default;
    PortOwner(const PortOwner&) = delete;
    PortOwner& operator=(const PortOwner&) = delete;

    // Deletes the first controller whose port name is `name` (stopping its
    // thread and closing its port), takes it out of Ports and the name out
    // of OpenPorts. A name no controller has changes nothing.
    virtual void RemovePort(const std::wstring& name) = 0;
    // Deletes every controller, then empties Ports, PortLines, FoundPorts and
    // OpenPorts.
    virtual void RemoveAllPorts() = 0;
    // The controllers of Ports, in list order.
    virtual std::vector<OpenPortInfo> OpenControllers() const = 0;
    // RequestIdentification on every controller of Ports, in list order.
    virtual void RequestIdentificationOfAllPorts() = 0;

    bool IsOpenPort(const std::wstring& name) const;
    void RemoveFromOpenPorts(const std::wstring& name);

    std::vector<std::wstring> PortLines;   // name - friendly name - hardware id, last scan
    std::vector<std::wstring> FoundPorts;  // accepted by the last scan
    std::vector<std::wstring> OpenPorts;   // names of the ports that have a controller
    // Adapters the scans left aside and named in the log, each once while it
    // stays plugged in (port name and hardware id); only present ones are kept.
    std::vector<std::wstring> NamedAside;
};

// OpenControllers and RequestIdentificationOfAllPorts over an owner's Ports,
// whatever holds its controllers (each with PortName(), DeviceGone() and
// RequestIdentification()); a null entry is passed over.
template <class PortList>
std::vector<OpenPortInfo> ControllersOf(const PortList& ports) {
    std::vector<OpenPortInfo> controllers;
    for (const auto& port : ports) {
        if (port) {
            controllers.push_back({Utf8ToWide(port->PortName()), port->DeviceGone()});
        }
    }
    return controllers;
}

template <class PortList>
void RequestIdentificationOf(const PortList& ports) {
    for (const auto& port : ports) {
        if (port) {
            port->RequestIdentification();
        }
    }
}

// Ports another program held when they were opened (a window still open, a
// service still stopping, a terminal program), tried again after a doubling
// pause of 1 s, 2 s, 4 s ... 60 s until each opens or goes, or the owner's
// limit of tries has run out. The owner keeps the timer (`startTimer(pauseMs)`
// starts it as a single shot, `stopTimer` stops it) and calls Retry when it
// ends. A port the user may not use is never held: it is not added.
// Main thread only.
class HeldPortRetries {
public:
    static constexpr std::uint32_t FirstPauseMs = 1'000;
    static constexpr std::uint32_t LongestPauseMs = 60'000;
    // Tried again until free.
    static constexpr int NoLimit = 0;

    using Reopen = std::function<void(const std::wstring& name)>;

    HeldPortRetries(std::function<void(std::uint32_t pauseMs)> startTimer, std::function<void()> stopTimer,
                    int maxTries = NoLimit);

    // A port found held: tried again after the next pause, or only noted
    // until RetryNow when `schedule` is false.
    void Add(const std::wstring& name, bool schedule = true);
    // The timer has ended: each noted port goes to `reopen`, which makes its
    // controller afresh and, when it is held again, Adds it again (at once
    // or when the controller knows).
    void Retry(const Reopen& reopen);
    // Every noted port now, with the count of tries started afresh.
    void RetryNow(const Reopen& reopen);
    // Forgets every port and stops the timer.
    void Clear();
    const std::vector<std::wstring>& Names() const { return names_; }

private:
    void Schedule();

    std::function<void(std::uint32_t)> startTimer_;
    std::function<void()> stopTimer_;
    int maxTries_;
    int tries_ = 0;
    bool timerRunning_ = false;
    std::vector<std::wstring> names_;
};

// In an owner's Ports: the held controller of `name` made afresh in its
// place by `make`, which answers the new controller (null: none could be
// made, and the entry goes). The new controller, or null.
template <class PortList, class Make>
auto ReopenHeldPortIn(PortList& ports, const std::string& name, Make make) -> decltype(ports.front().get()) {
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        if (!*it || (*it)->PortName() != name || !(*it)->PortHeld()) {
            continue;
        }
        // The old one goes first: it still holds the port's window and name.
        it->reset();
        *it = make();
        if (!*it) {
            ports.erase(it);
            return nullptr;
        }
        return it->get();
    }
    return nullptr;
}

// The role over SerialCommCtrl controllers, for a front end that keeps them
// directly. A front end that adds output of its own to the removals
// overrides them and calls these.
class SerialPortOwner : public PortOwner {
public:
    ~SerialPortOwner() override;

    void RemovePort(const std::wstring& name) override;
    void RemoveAllPorts() override;
    std::vector<OpenPortInfo> OpenControllers() const override;
    void RequestIdentificationOfAllPorts() override;

    // Keeps a controller the front end made for a found port: appended to
    // Ports, its name to OpenPorts.
    void AdoptPort(std::unique_ptr<SerialCommCtrl> port);

    std::vector<std::unique_ptr<SerialCommCtrl>> Ports;
};

// Texts of the discovery rules.
inline constexpr const wchar_t* kDataBoxProductMark = L"PID_6010";
inline constexpr const wchar_t* kExcludedFriendlyMark = L"KELVO USB";
inline constexpr const wchar_t* kParallelPortMark = L"LPT";
inline constexpr const wchar_t* kUnreadableProperty = L"ERROR";

// The present ports with a usable name (neither empty nor holding "LPT").
std::vector<DiscoveredPort> WalkPorts();

// The adapter rule: not excluded by its friendly name ("KELVO USB") and one
// of the accepted keywords in its hardware id or friendly name.
bool IsAcceptedAdapter(const DiscoveredPort& port);

// Why the scan leaves a present port aside ("" when it is used): the data-box
// setting takes the data box alone, or the adapter is not of a kind the
// programs use. The line names the port, its adapter and its driver.
std::string LeftAsideText(const DiscoveredPort& port);

// The line when a port has opened: its adapter (maker and product), driver
// and line settings, e.g. "Port ttyUSB0 opened: FTDI FT232R USB UART, driver
// ftdi_sio, 38400 baud, 8 data bits, 1 stop bit".
std::string PortOpenedText(const std::string& portName, int baud, int dataBits, int stopBits);

// Refills PortLines and FoundPorts from the ports present now. An adapter
// left aside is named once in the log while it stays plugged in (USB
// adapters only: every PC has built-in ports no machine hangs on). A port that
// already has a controller is never found again; in the desktop program such
// a port gives its debug line and every open controller is asked for its
// identification. With UseZephraBoxPorts only the data box is found.
void ScanPorts(PortOwner& owner, bool desktopProgram);

// After a device removal: removes the controllers whose ports are no longer
// present or whose device vanished under them, or everything when no
// accepted port is present at all.
void FindRemovedPorts(PortOwner& owner, bool desktopProgram);

bool ListContains(const std::vector<std::wstring>& list, const std::wstring& name);
