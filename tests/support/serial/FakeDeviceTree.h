// A temporary sysfs tree and device folder laid out like the real ones, so
// that port discovery and device notifications run unchanged in tests.
//
//   <root>/sys/class/tty/<name> -> ../../devices/.../<name>/tty/<name>
//   .../tty/<name>/device       -> the port's device folder, whose `driver`
//                                  link names the driver
//   <root>/sys/devices/.../usb1/1-N/{idVendor,idProduct,bcdDevice,manufacturer,product}
//   <root>/dev/<name>           -> the device file (a link to a pseudo-terminal)
//
// USB-serial drivers (ftdi_sio, pl2303, ...) get a port folder below the USB
// interface, holding its port_number (several such folders on one interface
// for a MosChip quad), cdc_acm hangs the tty on the interface itself, and the legacy
// UART driver (serial8250) lives under devices/platform with a `type` file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

struct FakeAdapter {
    std::string Name = "ttyUSB0";
    std::string Driver = "ftdi_sio";
    bool Usb = true;
    std::string VendorId = "0403";
    std::string ProductId = "6010";
    std::string Revision = "0700";
    std::string Manufacturer = "FTDI";  // "" leaves the file out
    std::string Product = "Dual RS232-HS";
    std::string UartType = "4";  // legacy UART only: "0" means no chip in the slot
    // The USB socket ("1-1.2"): "" gives each adapter a socket of its own.
    // Ports plugged into one socket are one USB device (a dual adapter has
    // two, on interfaces 0 and 1); unplugging a port then leaves the device
    // and removes only its interface, so it can come back there.
    std::string UsbSocket;
    int Interface = 0;
    // usb-serial's port_number of the port on its interface; -1 leaves the
    // attribute out (a driver that writes none). cdc_acm has none.
    int PortNumber = 0;
    // One of several ports on one USB interface (a MosChip quad adapter):
    // unplugging it removes only its own port folder.
    bool SharesInterface = false;
    // The tty's device folder is the USB device itself, on no interface.
    bool OnUsbDevice = false;

    // The older data box: an FTDI dual adapter, vendor 0403, product 6010.
    static FakeAdapter Ftdi(std::string name = "ttyUSB0");
    static FakeAdapter Pl2303(std::string name = "ttyUSB0");
    static FakeAdapter CdcAcm(std::string name = "ttyACM0");
    static FakeAdapter LegacyUart(std::string name = "ttyS0", bool chipPresent = true);
    // A port of a MosChip quad adapter (mos7840) in `socket`: all four on
    // interface 0, told apart by their port numbers.
    static FakeAdapter MosChipQuad(std::string name, std::string socket, int portNumber);
};

class FakeDeviceTree {
public:
    FakeDeviceTree();  // a new temporary root holding sys/ and dev/
    FakeDeviceTree(const FakeDeviceTree&) = delete;
    FakeDeviceTree& operator=(const FakeDeviceTree&) = delete;
    ~FakeDeviceTree();  // removes the tree; restores the environment

    std::string SysfsRoot() const { return (root_ / "sys").string(); }
    std::string DevRoot() const { return (root_ / "dev").string(); }

    // Points $KELVO_SYSFS_ROOT and $KELVO_DEV_ROOT at this tree until it is gone.
    void UseAsSystemTree();

    // The adapter's sysfs entry (device folders, attributes, class link).
    void AddSysfsEntry(const FakeAdapter& adapter);
    void RemoveSysfsEntry(const std::string& name);
    // The device file: a link named `name` in the device folder to `target`.
    void AddDeviceFile(const std::string& name, const std::string& target);
    void RemoveDeviceFile(const std::string& name);
    // A class/tty entry without a device behind it (a virtual console).
    void AddVirtualTty(const std::string& name);

    // Arrival as the kernel shows it: the sysfs entry first, then the device file.
    void Plug(const FakeAdapter& adapter, const std::string& target);
    // Removal in the opposite order: the device file first, then the sysfs entry.
    void Unplug(const std::string& name);

private:
    std::filesystem::path root_;
    int nextUsbPort_ = 1;
    // Per port: the folder to delete with its sysfs entry.
    std::map<std::string, std::filesystem::path> ownedFolders_;
    std::optional<std::string> savedSysfsRoot_;
    std::optional<std::string> savedDevRoot_;
    bool environmentSet_ = false;
};
