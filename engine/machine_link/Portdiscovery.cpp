// Port discovery over the platform's device walk (see the header).
#include "engine/machine_link/Portdiscovery.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/settings_model/Globals.h"
#include "platform/devices/Devices.h"
#include "platform/log/Log.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"

namespace {

// Which of a port's two texts an accepted-adapter keyword is searched in.
enum class Field { HardwareId, FriendlyName };

// One accepted-adapter rule: IsAcceptedAdapter accepts a port when Text occurs in the field named
// by In, so "Prolific" needs two entries to match in either field.
struct AdapterKeyword {
    const wchar_t* Text;
    Field In;
};

// The adapters the machines hang on; case-sensitive substring tests.
constexpr std::array<AdapterKeyword, 7> ACCEPTED_ADAPTERS{{
    {L"FTDIBUS", Field::HardwareId},
    {L"QUADPORT", Field::HardwareId},
    {L"MOSCHIP", Field::HardwareId},
    {L"8COM", Field::HardwareId},
    {L"Prolific", Field::HardwareId},
    {L"Prolific", Field::FriendlyName},
    {L"ATEN", Field::FriendlyName},
}};

// True when `part` occurs anywhere in `text`, so a keyword matches a longer hardware id or
// friendly name that contains it.
bool Holds(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

// An empty property from the walk becomes kUnreadableProperty, so DiscoveredPort holds that marker
// rather than "", and no adapter keyword is found in it.
std::wstring PropertyText(const std::string& value) {
    return value.empty() ? std::wstring(kUnreadableProperty) : Utf8ToWide(value);
}

// The adapter as its friendly name gives it, without the port name the
// walk adds ("FTDI FT232R USB UART"), and its driver.
std::string AdapterText(const std::wstring& portName, const std::wstring& friendlyName, const std::string& driver) {
    // Example: port name "COM3" and friendly name "FTDI FT232R USB UART (COM3)" give the suffix "
    // (COM3)", which is cut; a friendly name that does not end that way is kept whole.
    std::wstring maker = friendlyName;
    const std::wstring suffix = L" (" + portName + L")";
    // The size test comes first so compare never starts before the beginning of a name shorter
    // than the suffix.
    if (maker.size() >= suffix.size() && maker.compare(maker.size() - suffix.size(), suffix.size(), suffix) == 0) {
        maker.resize(maker.size() - suffix.size());
    }
    // Device texts go into log lines, so control characters are masked; an empty driver reads
    // "unknown".
    return ControlsMasked(WideToUtf8(maker)) + ", driver " + (driver.empty() ? std::string("unknown") : ControlsMasked(driver));
}

// A port on a USB adapter, as the walk's hardware ids tell them apart.
bool OnUsbAdapter(const DiscoveredPort& port) {
    // Only ports with these hardware-id prefixes get the left-aside log line in ScanPorts.
    return port.HardwareId.starts_with(L"USB\\") || port.HardwareId.starts_with(L"FTDIBUS\\") ||
           port.HardwareId.starts_with(L"MOSCHIP\\");
}

}  // namespace

// ------------------------------------------------------------- PortOwner

bool PortOwner::IsOpenPort(const std::wstring& name) const { return ListContains(OpenPorts, name); }

// Erases every entry equal to `name`, not just the first.
void PortOwner::RemoveFromOpenPorts(const std::wstring& name) { std::erase(OpenPorts, name); }

// Qualified so this class's RemoveAllPorts runs; any derived override has already been destroyed
// by the time this destructor runs.
SerialPortOwner::~SerialPortOwner() { SerialPortOwner::RemoveAllPorts(); }

void SerialPortOwner::RemovePort(const std::wstring& name) {
    const std::string portName = WideToUtf8(name);
    // Compared as UTF-8 against PortName(); null entries are passed over.
    const auto found = std::find_if(Ports.begin(), Ports.end(), [&](const std::unique_ptr<SerialCommCtrl>& port) {
        return port && port->PortName() == portName;
    });
    if (found == Ports.end()) {
        return;
    }
    // The controller is taken out of Ports before it is destroyed, so the list no longer holds it
    // while its thread stops.
    std::unique_ptr<SerialCommCtrl> removed = std::move(*found);
    Ports.erase(found);
    removed.reset();  // stops the port thread, closes the port
    RemoveFromOpenPorts(name);
}

// Each controller is destroyed in list order before the lists are emptied; NamedAside is kept, so
// an adapter already named is not logged again.
void SerialPortOwner::RemoveAllPorts() {
    for (auto& port : Ports) {
        port.reset();
    }
    Ports.clear();
    PortLines.clear();
    FoundPorts.clear();
    OpenPorts.clear();
}

std::vector<OpenPortInfo> SerialPortOwner::OpenControllers() const { return ControllersOf(Ports); }

void SerialPortOwner::RequestIdentificationOfAllPorts() { RequestIdentificationOf(Ports); }

// The name goes to OpenPorts with the controller, so the next ScanPorts sees it as open and does
// not find the port again.
void SerialPortOwner::AdoptPort(std::unique_ptr<SerialCommCtrl> port) {
    if (!port) {
        return;
    }
    OpenPorts.push_back(Utf8ToWide(port->PortName()));
    Ports.push_back(std::move(port));
}

bool ListContains(const std::vector<std::wstring>& list, const std::wstring& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// ------------------------------------------------------- held port retries

HeldPortRetries::HeldPortRetries(std::function<void(std::uint32_t)> startTimer, std::function<void()> stopTimer,
                                 int maxTries)
    : startTimer_(std::move(startTimer)), stopTimer_(std::move(stopTimer)), maxTries_(maxTries) {}

// A name already noted is kept once; scheduling again is harmless, since Schedule returns while
// the timer runs.
void HeldPortRetries::Add(const std::wstring& name, bool schedule) {
    if (!ListContains(names_, name)) {
        names_.push_back(name);
    }
    if (schedule) {
        Schedule();
    }
}

// The timer is marked stopped and names_ emptied before any reopen runs, so a reopen that Adds its
// port again starts a new pause. tries_ is kept, so the pauses keep growing.
void HeldPortRetries::Retry(const Reopen& reopen) {
    timerRunning_ = false;
    stopTimer_();
    const std::vector<std::wstring> names = std::exchange(names_, {});
    for (const std::wstring& name : names) {
        reopen(name);
    }
}

// Resetting tries_ makes the next pause the first one again and gives back the whole limit.
void HeldPortRetries::RetryNow(const Reopen& reopen) {
    tries_ = 0;
    Retry(reopen);
}

// tries_ is left as it is.
void HeldPortRetries::Clear() {
    timerRunning_ = false;
    stopTimer_();
    names_.clear();
}

// Nothing to do while a pause is running or when no port is noted.
void HeldPortRetries::Schedule() {
    if (timerRunning_ || names_.empty()) {
        return;
    }
    // Example with maxTries_ 3: three pauses start (tries_ 1, 2, 3); on the fourth call tries_ is
    // 3, so the names are logged and dropped. NoLimit (0) skips this test.
    if (maxTries_ != NoLimit && tries_ >= maxTries_) {
        std::string names;
        for (const std::wstring& name : names_) {
            names += (names.empty() ? "" : ", ") + WideToUtf8(name);
        }
        LogWarning("still held by another program after " + std::to_string(maxTries_) +
                   " tries, not tried again: " + names);
        names_.clear();
        return;
    }
    ++tries_;
    timerRunning_ = true;
    // The pause grows with tries_, starting at FirstPauseMs and bounded by LongestPauseMs.
    startTimer_(DoublingPause(tries_, FirstPauseMs, LongestPauseMs));
}

// ------------------------------------------------------------- discovery

std::vector<DiscoveredPort> WalkPorts() {
    std::vector<DiscoveredPort> ports;
    for (const SerialDeviceInfo& device : EnumerateSerialPorts()) {
        // Built before the test because the name must first be converted; the enumeration order is
        // kept.
        DiscoveredPort port{Utf8ToWide(device.PortName), PropertyText(device.FriendlyName),
                            PropertyText(device.HardwareId), device.Driver};
        if (port.PortName.empty() || Holds(port.PortName, kParallelPortMark)) {
            continue;
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

// The excluded mark is checked first, so it wins over any accepted keyword.
bool IsAcceptedAdapter(const DiscoveredPort& port) {
    if (Holds(port.FriendlyName, kExcludedFriendlyMark)) {
        return false;
    }
    return std::any_of(ACCEPTED_ADAPTERS.begin(), ACCEPTED_ADAPTERS.end(), [&](const AdapterKeyword& keyword) {
        return Holds(keyword.In == Field::HardwareId ? port.HardwareId : port.FriendlyName, keyword.Text);
    });
}

std::string LeftAsideText(const DiscoveredPort& port) {
    std::string why;
    // The reasons are tried in order. With UseZephraBoxPorts set, an accepted FTDI port without
    // the data-box mark gets this first reason.
    if (UseZephraBoxPorts && !Holds(port.HardwareId, kDataBoxProductMark)) {
        why = "UseZephraBoxPorts=1 opens the data box alone";
    } else if (Holds(port.FriendlyName, kExcludedFriendlyMark)) {
        why = "a KELVO USB device is no machine line";
    } else if (!IsAcceptedAdapter(port)) {
        why = "its driver is not one the programs use (they use FTDI, Prolific, MosChip and ATEN adapters)";
    } else {
        return {};
    }
    return "Serial port " + ControlsMasked(WideToUtf8(port.PortName)) + " (" +
           AdapterText(port.PortName, port.FriendlyName, port.Driver) + ") left aside: " + why;
}

// Walks the ports again to find the adapter; a name no longer present gives "adapter not found".
std::string PortOpenedText(const std::string& portName, int baud, int dataBits, int stopBits) {
    const std::wstring name = Utf8ToWide(portName);
    std::string adapter = "adapter not found";
    for (const DiscoveredPort& port : WalkPorts()) {
        if (port.PortName == name) {
            adapter = AdapterText(port.PortName, port.FriendlyName, port.Driver);
            break;
        }
    }
    // Any stop-bit number but 1 sets two.
    return "Port " + ControlsMasked(portName) + " opened: " + adapter + ", " + std::to_string(baud) + " baud, " +
           std::to_string(dataBits) + " data bits, " + (stopBits == 1 ? "1 stop bit" : "2 stop bits");
}

void ScanPorts(PortOwner& owner, bool desktopProgram) {
    owner.PortLines.clear();
    owner.FoundPorts.clear();
    const bool debug = desktopProgram && LineDebugEnabled();
    std::vector<std::wstring> present;
    for (const DiscoveredPort& port : WalkPorts()) {
        owner.PortLines.push_back(port.PortName + L" - " + port.FriendlyName + L" - " + port.HardwareId);
        // The key pairs name and hardware id, so a different adapter under the same name counts as
        // new and is named again.
        const std::wstring key = port.PortName + L"|" + port.HardwareId;
        present.push_back(key);
        if (OnUsbAdapter(port) && !owner.IsOpenPort(port.PortName) && !ListContains(owner.NamedAside, key)) {
            if (const std::string aside = LeftAsideText(port); !aside.empty()) {
                LogInfo(aside);
                owner.NamedAside.push_back(key);
            }
        }
        // This skip comes after PortLines and the left-aside log, so a skipped port is still
        // listed.
        if (UseZephraBoxPorts && !Holds(port.HardwareId, kDataBoxProductMark)) {
            continue;
        }
        // Never open a port twice (the service program too): a second
        // controller would only find the port held by the first.
        if (owner.IsOpenPort(port.PortName)) {
            if (desktopProgram) {
                if (debug) {
                    LineDebug(LineDebugTarget::SerialMemo, port.PortName + L" already in use. Not adding this port");
                }
                // Runs once for each already-open port met in the walk, so two open ports mean
                // every controller is asked twice.
                owner.RequestIdentificationOfAllPorts();
            }
            continue;
        }
        // Only ports that are accepted and have no controller yet reach FoundPorts.
        if (IsAcceptedAdapter(port)) {
            owner.FoundPorts.push_back(port.PortName);
        }
    }
    // An adapter unplugged and plugged in again is named again.
    std::erase_if(owner.NamedAside, [&](const std::wstring& key) { return !ListContains(present, key); });
    if (debug) {
        for (const std::wstring& line : owner.PortLines) {
            LineDebug(LineDebugTarget::PortListMemo, line);
        }
    }
}

void FindRemovedPorts(PortOwner& owner, bool desktopProgram) {
    owner.PortLines.clear();
    std::vector<std::wstring> present;
    for (const DiscoveredPort& port : WalkPorts()) {
        // Only accepted adapters count as present, so a controller on a port that is no longer
        // accepted is removed.
        if (IsAcceptedAdapter(port)) {
            present.push_back(port.PortName);
        }
    }
    // With no accepted port present, everything goes, including FoundPorts and OpenPorts.
    if (present.empty()) {
        owner.RemoveAllPorts();
        return;
    }
    const bool debug = desktopProgram && LineDebugEnabled();
    // Names are gathered from the OpenControllers snapshot first, then removed, so Ports is not
    // changed while it is being read.
    std::vector<std::wstring> removed;
    for (const OpenPortInfo& controller : owner.OpenControllers()) {
        // A port whose device vanished under it goes too, even when a device
        // of the same name is back already: the next scan opens that afresh.
        if (!ListContains(present, controller.Name) || controller.DeviceGone) {
            if (debug) {
                LineDebug(LineDebugTarget::SerialMemo, L"Found ports to remove:" + controller.Name);
            }
            removed.push_back(controller.Name);
        }
    }
    for (const std::wstring& name : removed) {
        owner.RemovePort(name);
    }
}
