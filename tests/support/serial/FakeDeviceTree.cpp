// Temporary sysfs and device trees for port discovery tests.
#include "tests/support/serial/FakeDeviceTree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Every fake USB device sits in this folder under sys/, as if behind one host controller.
constexpr const char* PCI_HOST = "devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* LEGACY_PLATFORM_DEVICE = "devices/platform/serial8250";
constexpr const char* CDC_ACM_DRIVER = "cdc_acm";
constexpr const char* LEGACY_UART_DRIVER = "serial8250";
// Joined as <device>:1.<interface> to name a USB interface folder, e.g. 1-2:1.0.
constexpr const char* INTERFACE_PREFIX = ":1.";

// The text ends with a newline, as sysfs attribute files do. A failed write counts as a non-fatal
// test failure and the build of the tree goes on.
void WriteFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out) {
        ADD_FAILURE() << "cannot write " << file;
    }
}

// A relative link, as sysfs makes them.
void Link(const fs::path& target, const fs::path& link) {
    // Missing parent folders are made first. The target is stored relative to the link's folder,
    // so it resolves inside the tree wherever root_ is.
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    fs::create_directory_symlink(fs::relative(target, link.parent_path()), link, ec);
    if (ec) {
        ADD_FAILURE() << "cannot link " << link << " -> " << target << ": " << ec.message();
    }
}

void MakeFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        ADD_FAILURE() << "cannot make " << folder << ": " << ec.message();
    }
}

// nullopt for an unset variable keeps it apart from one set to an empty value, so Restore can
// unset it again.
std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

FakeAdapter FakeAdapter::Ftdi(std::string name) {
    // Everything but the name keeps FakeAdapter's defaults.
    FakeAdapter adapter;
    adapter.Name = std::move(name);
    return adapter;
}

FakeAdapter FakeAdapter::Pl2303(std::string name) {
    FakeAdapter adapter;
    adapter.Name = std::move(name);
    adapter.Driver = "pl2303";
    adapter.VendorId = "067b";
    adapter.ProductId = "2303";
    adapter.Revision = "0300";
    // An empty manufacturer makes AddSysfsEntry write no manufacturer file at all.
    adapter.Manufacturer = "";  // clones often report none
    adapter.Product = "USB-Serial Controller";
    return adapter;
}

FakeAdapter FakeAdapter::CdcAcm(std::string name) {
    FakeAdapter adapter;
    adapter.Name = std::move(name);
    adapter.Driver = CDC_ACM_DRIVER;
    adapter.VendorId = "2341";
    adapter.ProductId = "0043";
    adapter.Revision = "0001";
    adapter.Manufacturer = "Arduino (www.arduino.cc)";
    adapter.Product = "Uno";
    return adapter;
}

FakeAdapter FakeAdapter::LegacyUart(std::string name, bool chipPresent) {
    FakeAdapter adapter;
    adapter.Name = std::move(name);
    adapter.Driver = LEGACY_UART_DRIVER;
    // Not being on USB sends AddSysfsEntry to the shared platform device; chipPresent only picks
    // the text written to the tty's type file.
    adapter.Usb = false;
    adapter.UartType = chipPresent ? "4" : "0";
    return adapter;
}

FakeAdapter FakeAdapter::MosChipQuad(std::string name, std::string socket, int portNumber) {
    FakeAdapter adapter;
    adapter.Name = std::move(name);
    adapter.Driver = "mos7840";
    adapter.VendorId = "9710";
    adapter.ProductId = "7840";
    adapter.Revision = "0001";
    adapter.Manufacturer = "MosChip";
    adapter.Product = "MCS7840";
    adapter.UsbSocket = std::move(socket);
    adapter.PortNumber = portNumber;
    // Ports given the same socket share its USB device folder; SharesInterface makes Unplug remove
    // only this port's own folder.
    adapter.SharesInterface = true;
    return adapter;
}

FakeDeviceTree::FakeDeviceTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvo-devices-XXXXXX";
    // On failure root_ stays empty, which the destructor takes to mean there is nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return;
    }
    root_ = pattern;
    MakeFolder(root_ / "sys" / "class" / "tty");
    MakeFolder(root_ / "dev");
}

FakeDeviceTree::~FakeDeviceTree() {
    // The variables are put back only if UseAsSystemTree changed them.
    if (environmentSet_) {
        Restore("KELVO_SYSFS_ROOT", savedSysfsRoot_);
        Restore("KELVO_DEV_ROOT", savedDevRoot_);
    }
    if (!root_.empty()) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

void FakeDeviceTree::UseAsSystemTree() {
    // The originals are saved only on the first call, so a second call does not save the tree's
    // own paths as the values to restore.
    if (!environmentSet_) {
        savedSysfsRoot_ = Environment("KELVO_SYSFS_ROOT");
        savedDevRoot_ = Environment("KELVO_DEV_ROOT");
        environmentSet_ = true;
    }
    ::setenv("KELVO_SYSFS_ROOT", SysfsRoot().c_str(), 1);
    ::setenv("KELVO_DEV_ROOT", DevRoot().c_str(), 1);
}

void FakeDeviceTree::AddSysfsEntry(const FakeAdapter& adapter) {
    const fs::path sys = root_ / "sys";
    fs::path device;      // the folder the tty's `device` link points at
    fs::path ttyParent;   // the folder holding tty/<name>
    if (adapter.Usb) {
        // Without a socket, each adapter takes the next bus port and gets a USB device of its own.
        // For example, with nextUsbPort_ at 2 the name is 1-2, and for interface 0 the interface
        // folder is 1-2:1.0.
        const std::string usbName =
            adapter.UsbSocket.empty() ? "1-" + std::to_string(nextUsbPort_++) : adapter.UsbSocket;
        const fs::path usb = sys / PCI_HOST / usbName;
        const fs::path interface = usb / (usbName + INTERFACE_PREFIX + std::to_string(adapter.Interface));
        MakeFolder(interface);
        WriteFile(usb / "idVendor", adapter.VendorId);
        WriteFile(usb / "idProduct", adapter.ProductId);
        WriteFile(usb / "bcdDevice", adapter.Revision);
        if (!adapter.Manufacturer.empty()) {
            WriteFile(usb / "manufacturer", adapter.Manufacturer);
        }
        if (!adapter.Product.empty()) {
            WriteFile(usb / "product", adapter.Product);
        }
        // Written with at least two digits: interface 0 gives 00, interface 12 gives 12.
        WriteFile(interface / "bInterfaceNumber", (adapter.Interface < 10 ? "0" : "") + std::to_string(adapter.Interface));
        std::error_code ec;
        // These links are skipped when they already exist, since making one again would fail and
        // count as a test failure.
        if (!fs::is_symlink(usb / "subsystem", ec)) {  // a port of an adapter already plugged
            Link(sys / "bus" / "usb", usb / "subsystem");
        }
        if (!fs::is_symlink(interface / "subsystem", ec)) {  // another port of a multi-port interface
            Link(sys / "bus" / "usb", interface / "subsystem");
        }
        // When OnUsbDevice is set, the tty sits directly on the USB device, whose driver link is
        // made only once even when several ports share it.
        if (adapter.OnUsbDevice) {
            device = usb;
            MakeFolder(sys / "bus" / "usb" / "drivers" / adapter.Driver);
            if (!fs::is_symlink(usb / "driver", ec)) {
                Link(sys / "bus" / "usb" / "drivers" / adapter.Driver, usb / "driver");
            }
        } else if (adapter.Driver == CDC_ACM_DRIVER) {
            // A cdc_acm tty sits on the interface, which carries the driver link.
            device = interface;
            MakeFolder(sys / "bus" / "usb" / "drivers" / adapter.Driver);
            Link(sys / "bus" / "usb" / "drivers" / adapter.Driver, interface / "driver");
        } else {
            // Any other driver gets a port folder named after the tty under the interface, bound
            // through the usb-serial bus, with a port_number file when a number is given.
            device = interface / adapter.Name;
            MakeFolder(device);
            MakeFolder(sys / "bus" / "usb-serial" / "drivers" / adapter.Driver);
            Link(sys / "bus" / "usb-serial" / "drivers" / adapter.Driver, device / "driver");
            Link(sys / "bus" / "usb-serial", device / "subsystem");
            if (adapter.PortNumber >= 0) {
                WriteFile(device / "port_number", std::to_string(adapter.PortNumber));
            }
        }
        ttyParent = device;
        // This is what Unplug removes. An adapter without a socket owns its whole USB device. A
        // shared-interface port owns just its port folder, and an OnUsbDevice port just its tty
        // folder, leaving the device to its siblings. Otherwise it owns the interface.
        if (adapter.UsbSocket.empty()) {
            ownedFolders_[adapter.Name] = usb;
        } else if (adapter.SharesInterface) {
            ownedFolders_[adapter.Name] = device;
        } else if (adapter.OnUsbDevice) {
            ownedFolders_[adapter.Name] = device / "tty" / adapter.Name;
        } else {
            ownedFolders_[adapter.Name] = interface;
        }
    } else {
        // All legacy UARTs share one platform device, so its driver and subsystem links are made
        // only for the first.
        device = sys / LEGACY_PLATFORM_DEVICE;
        MakeFolder(device);
        MakeFolder(sys / "bus" / "platform" / "drivers" / adapter.Driver);
        std::error_code ec;
        if (!fs::exists(device / "driver", ec)) {
            Link(sys / "bus" / "platform" / "drivers" / adapter.Driver, device / "driver");
            Link(sys / "bus" / "platform", device / "subsystem");
        }
        ttyParent = device;
        // Only the tty folder is removed on unplug; the platform device stays for the others.
        ownedFolders_[adapter.Name] = device / "tty" / adapter.Name;
    }
    const fs::path tty = ttyParent / "tty" / adapter.Name;
    MakeFolder(tty);
    // Every fake USB or legacy tty gets the same dev text; only the links and files around it
    // differ.
    WriteFile(tty / "dev", "188:0");
    if (!adapter.Usb) {
        WriteFile(tty / "type", adapter.UartType);
    }
    Link(device, tty / "device");
    Link(sys / "class" / "tty", tty / "subsystem");
    // class/tty/<name> links back to this tty folder, as sysfs lists its ttys.
    Link(tty, sys / "class" / "tty" / adapter.Name);
}

void FakeDeviceTree::RemoveSysfsEntry(const std::string& name) {
    std::error_code ec;
    // The class entry goes first, and for an unknown name only this removal happens, failing
    // quietly. A virtual tty has no owned folder, so its folder under devices/virtual stays.
    fs::remove(root_ / "sys" / "class" / "tty" / name, ec);
    const auto owned = ownedFolders_.find(name);
    if (owned != ownedFolders_.end()) {
        fs::remove_all(owned->second, ec);
        ownedFolders_.erase(owned);
    }
}

void FakeDeviceTree::AddDeviceFile(const std::string& name, const std::string& target) {
    std::error_code ec;
    // The target is stored as given, not made relative, and may point anywhere; an existing name
    // makes this fail.
    fs::create_symlink(target, root_ / "dev" / name, ec);
    if (ec) {
        ADD_FAILURE() << "cannot link device file " << name << " -> " << target << ": " << ec.message();
    }
}

void FakeDeviceTree::RemoveDeviceFile(const std::string& name) {
    std::error_code ec;
    fs::remove(root_ / "dev" / name, ec);
}

void FakeDeviceTree::AddVirtualTty(const std::string& name) {
    const fs::path tty = root_ / "sys" / "devices" / "virtual" / "tty" / name;
    MakeFolder(tty);
    WriteFile(tty / "dev", "4:1");
    Link(tty, root_ / "sys" / "class" / "tty" / name);
}

void FakeDeviceTree::Plug(const FakeAdapter& adapter, const std::string& target) {
    // The sysfs entry is made first, then the device file.
    AddSysfsEntry(adapter);
    AddDeviceFile(adapter.Name, target);
}

void FakeDeviceTree::Unplug(const std::string& name) {
    // Plug's steps run in reverse, so the device file is gone before its sysfs entry.
    RemoveDeviceFile(name);
    RemoveSysfsEntry(name);
}
