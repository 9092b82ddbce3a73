// Serial port enumeration from sysfs (see Devices.h for the forms built).
#include "platform/devices/Devices.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/log/Log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_SYSFS_ROOT = "/sys";
constexpr const char* DEFAULT_DEV_ROOT = "/dev";
// Sysfs attributes are short; anything longer is not one we want.
constexpr std::size_t MAX_ATTRIBUTE_LENGTH = 4096;

// Drivers whose ports Windows lists under their own bus names.
constexpr std::string_view FTDI_DRIVER = "ftdi_sio";
constexpr std::string_view PROLIFIC_DRIVER = "pl2303";
constexpr std::string_view MOSCHIP_DRIVERS[] = {"mos7720", "mos7840"};
// Built-in UART ports list slots without a chip too; their "type"
// attribute reads 0 then (other ttys have no such attribute).
constexpr std::string_view NO_UART_TYPE = "0";

std::string EnvironmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// The attribute's text without the trailing newline and blanks; "" when absent.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string text(MAX_ATTRIBUTE_LENGTH, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

// Base name of the folder a link leads to; "" when it leads nowhere.
std::string LinkTargetName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    return ec ? std::string() : target.filename().string();
}

std::string Upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool IsUnder(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

// The USB device at or above `folder`, not leaving `root`; empty when none.
fs::path FindUsbDevice(fs::path folder, const fs::path& root) {
    std::error_code ec;
    while (IsUnder(folder, root)) {
        if (fs::exists(folder / "idVendor", ec)) {
            return folder;
        }
        if (folder == root || !folder.has_parent_path() || folder.parent_path() == folder) {
            break;
        }
        folder = folder.parent_path();
    }
    return {};
}

// Splits "ttyUSB12" into "ttyUSB" and 12 for natural ordering.
bool NaturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        std::size_t digits = s.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) {
            --digits;
        }
        return std::make_pair(s.substr(0, digits), s.substr(digits));
    };
    const auto [headA, numA] = split(a);
    const auto [headB, numB] = split(b);
    if (headA != headB) {
        return headA < headB;
    }
    if (numA.size() != numB.size()) {
        return numA.size() < numB.size();
    }
    return numA < numB;
}

// The USB interface on the way from the USB device down to the port's device
// folder (the device folder itself for cdc_acm); empty when the device folder
// is not below the USB device, where no interface tells the port apart.
fs::path UsbInterfaceFolder(const fs::path& device, const fs::path& usb) {
    const fs::path below = device.lexically_relative(usb);
    if (below.empty() || *below.begin() == "." || *below.begin() == "..") {
        return {};
    }
    return usb / *below.begin();
}

// Sysfs port numbers are small; a larger or garbled one is not trusted.
constexpr int MAX_PORT_NUMBER = 255;

// A decimal 0..MAX_PORT_NUMBER; -1 for anything else.
int SmallNumber(const std::string& text) {
    if (text.empty() || text.size() > 3) {
        return -1;
    }
    int number = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return -1;
        }
        number = number * 10 + (c - '0');
    }
    return number <= MAX_PORT_NUMBER ? number : -1;
}

// The names in `folder`/tty (the ttys a device folder holds).
void AddTtysOf(const fs::path& folder, std::vector<std::string>& names) {
    std::error_code ec;
    for (fs::directory_iterator it(folder / "tty", ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
}

// The port's place on its USB interface: the port_number usb-serial gives
// each port of a multi-port adapter (the same whatever name the port gets),
// else its index among the interface's ttys in name order; -1 when the
// interface does not list it.
int PlaceOnInterface(const fs::path& device, const fs::path& interface, const std::string& name) {
    if (device != interface) {
        const int number = SmallNumber(ReadAttribute(device / "port_number"));
        if (number >= 0) {
            return number;
        }
    }
    std::vector<std::string> ttys;
    AddTtysOf(interface, ttys);
    std::error_code ec;
    for (fs::directory_iterator it(interface, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind) && it->path().filename() != "tty") {
            AddTtysOf(it->path(), ttys);
        }
    }
    std::sort(ttys.begin(), ttys.end(), NaturalLess);
    const auto found = std::find(ttys.begin(), ttys.end(), name);
    return found == ttys.end() ? -1 : static_cast<int>(found - ttys.begin());
}

std::string UsbHardwareId(const std::string& driver, const fs::path& usb) {
    const std::string vendor = Upper(ReadAttribute(usb / "idVendor"));
    const std::string product = Upper(ReadAttribute(usb / "idProduct"));
    const std::string revision = Upper(ReadAttribute(usb / "bcdDevice"));
    if (driver == FTDI_DRIVER) {
        return "FTDIBUS\\VID_" + vendor + "+PID_" + product + "+REV_" + revision;
    }
    const bool moschip = std::find(std::begin(MOSCHIP_DRIVERS), std::end(MOSCHIP_DRIVERS), driver) !=
                         std::end(MOSCHIP_DRIVERS);
    return std::string(moschip ? "MOSCHIP" : "USB") + "\\VID_" + vendor + "&PID_" + product + "&REV_" + revision;
}

std::string UsbFriendlyName(const std::string& driver, const fs::path& usb, const std::string& name) {
    std::string maker = driver == PROLIFIC_DRIVER ? std::string("Prolific") : ReadAttribute(usb / "manufacturer");
    const std::string product = ReadAttribute(usb / "product");
    std::string text = maker;
    if (!product.empty()) {
        text += (text.empty() ? "" : " ") + product;
    }
    if (text.empty()) {
        text = "USB Serial Port";
    }
    return text + " (" + name + ")";
}

// Fills `info` for one class/tty entry; false when it is no present port.
bool DescribeEntry(const fs::path& root, const std::string& name, const std::string& devRoot,
                   SerialDeviceInfo& info) {
    if (!IsValidPortName(name)) {
        return false;
    }
    const fs::path entry = root / "class" / "tty" / name;
    std::error_code ec;
    // Only entries with a device behind them are ports (not tty1, ptmx, ...).
    const fs::path device = fs::canonical(entry / "device", ec);
    if (ec || !IsUnder(device, root)) {
        return false;
    }
    // A port is present while its device file is there (a dangling link is not).
    if (!fs::exists(fs::path(devRoot) / name, ec)) {
        return false;
    }
    info.PortName = name;
    info.Driver = LinkTargetName(device / "driver");
    if (ReadAttribute(entry / "type") == NO_UART_TYPE) {
        return false;
    }
    const fs::path usb = FindUsbDevice(device, root);
    if (!usb.empty()) {
        info.HardwareId = UsbHardwareId(info.Driver, usb);
        info.FriendlyName = UsbFriendlyName(info.Driver, usb, name);
        const fs::path interface = UsbInterfaceFolder(device, usb);
        const int place = interface.empty() ? -1 : PlaceOnInterface(device, interface, name);
        if (place >= 0) {
            info.UsbInterface = interface.lexically_relative(root).generic_string();
            info.UsbPort = UsbPortId(info.UsbInterface, place);
        }
    } else {
        const std::string bus = Upper(LinkTargetName(device / "subsystem"));
        info.HardwareId = bus.empty() && info.Driver.empty() ? std::string("ERROR") : bus + "\\" + info.Driver;
        info.FriendlyName = "Communications Port (" + name + ")";
    }
    return true;
}

}  // namespace

std::string SysfsRoot() { return EnvironmentOr("KELVO_SYSFS_ROOT", DEFAULT_SYSFS_ROOT); }

std::string DevRoot() { return EnvironmentOr("KELVO_DEV_ROOT", DEFAULT_DEV_ROOT); }

bool IsValidPortName(std::string_view portName) {
    return !portName.empty() && portName.find('/') == std::string_view::npos &&
           portName.find("..") == std::string_view::npos && portName.find('\0') == std::string_view::npos;
}

std::string PortDevicePath(std::string_view portName) {
    if (!IsValidPortName(portName)) {
        LogWarning("refused port name \"" + std::string(portName) + "\"");
        return {};
    }
    return DevRoot() + "/" + std::string(portName);
}

std::vector<SerialDeviceInfo> EnumerateSerialPorts() { return EnumerateSerialPorts(SysfsRoot(), DevRoot()); }

std::vector<SerialDeviceInfo> EnumerateSerialPorts(const std::string& sysfsRoot, const std::string& devRoot) {
    std::vector<SerialDeviceInfo> ports;
    std::error_code ec;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec) {
        LogWarning("serial port scan: cannot read " + sysfsRoot + ": " + ec.message());
        return ports;
    }
    const fs::path classFolder = root / "class" / "tty";
    fs::directory_iterator it(classFolder, ec);
    if (ec) {
        LogWarning("serial port scan: cannot read " + classFolder.string() + ": " + ec.message());
        return ports;
    }
    for (const fs::directory_iterator end; it != end;) {
        SerialDeviceInfo info;
        if (DescribeEntry(root, it->path().filename().string(), devRoot, info)) {
            ports.push_back(std::move(info));
        }
        it.increment(ec);
        if (ec) {
            break;
        }
    }
    if (ec) {
        LogWarning("serial port scan: listing " + classFolder.string() + " stopped: " + ec.message());
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) { return NaturalLess(a.PortName, b.PortName); });
    return ports;
}

std::string UsbPortId(const std::string& usbInterface, int place) {
    return usbInterface + USB_PORT_PLACE_MARK + std::to_string(place);
}

UsbPortParts SplitUsbPort(std::string_view usbPort) {
    const std::size_t mark = usbPort.rfind(USB_PORT_PLACE_MARK);
    if (mark != std::string_view::npos) {
        const int place = SmallNumber(std::string(usbPort.substr(mark + 1)));
        if (place >= 0) {
            return {std::string(usbPort.substr(0, mark)), place};
        }
    }
    return {std::string(usbPort), -1};
}

std::string UsbPortOf(std::string_view portName) {
    std::error_code ec;
    const fs::path root = fs::canonical(SysfsRoot(), ec);
    SerialDeviceInfo info;
    if (ec || !DescribeEntry(root, std::string(portName), DevRoot(), info)) {
        return {};
    }
    return info.UsbPort;
}
