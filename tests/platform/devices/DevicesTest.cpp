// Serial port enumeration over temporary sysfs trees laid out like the real one.
#include "platform/devices/Devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

// Keeps enumeration order, so comparing these lists checks the order as well as the set.
std::vector<std::string> Names(const std::vector<SerialDeviceInfo>& ports) {
    std::vector<std::string> names;
    for (const auto& port : ports) {
        names.push_back(port.PortName);
    }
    return names;
}

class DevicesTest : public ::testing::Test {
protected:
    // Enumeration without explicit roots reads the fake sysfs and device folders from here on.
    void SetUp() override { tree.UseAsSystemTree(); }

    // Every port gets a live device file; the target only has to exist.
    void Plug(const FakeAdapter& adapter) { tree.Plug(adapter, line.SlavePath()); }

    FakeDeviceTree tree;
    PseudoTerminal line;
};

TEST_F(DevicesTest, IdsAndFriendlyNamesPerDriver) {
    // A MosChip quad port with port_number 0. Its hardware id uses the MOSCHIP bus name.
    const FakeAdapter moschip = FakeAdapter::MosChipQuad("ttyUSB3", "", 0);
    // An FTDI fake turned into a ch341 adapter with no manufacturer or product strings. Its
    // friendly name falls back to "USB Serial Port". Its lower-case ids must come out in upper
    // case: "1a86" becomes VID_1A86.
    FakeAdapter anonymous = FakeAdapter::Ftdi("ttyUSB4");
    anonymous.Driver = "ch341-uart";
    anonymous.VendorId = "1a86";
    anonymous.ProductId = "7523";
    anonymous.Revision = "0264";
    anonymous.Manufacturer = "";
    anonymous.Product = "";
    FakeAdapter prolificWithMaker = FakeAdapter::Pl2303("ttyUSB2");
    prolificWithMaker.Manufacturer = "Prolific Technology Inc.";

    struct Row {
        FakeAdapter adapter;
        std::string hardwareId;
        std::string friendlyName;
        const char* shows;
    };
    // Only FTDI joins its ids with '+'; the USB forms use '&'. Every friendly name ends with the
    // port name in brackets.
    const std::vector<Row> rows = {
        {FakeAdapter::Ftdi("ttyUSB0"), "FTDIBUS\\VID_0403+PID_6010+REV_0700", "FTDI Dual RS232-HS (ttyUSB0)",
         "FTDI: the FTDIBUS form, with PID_6010 for the data box"},
        {FakeAdapter::Pl2303("ttyUSB1"), "USB\\VID_067B&PID_2303&REV_0300", "Prolific USB-Serial Controller (ttyUSB1)",
         "pl2303 without a maker string is still Prolific"},
        {prolificWithMaker, "USB\\VID_067B&PID_2303&REV_0300", "Prolific USB-Serial Controller (ttyUSB2)",
         "pl2303 is named Prolific whatever maker it reports"},
        {moschip, "MOSCHIP\\VID_9710&PID_7840&REV_0001", "MosChip MCS7840 (ttyUSB3)", "MosChip: its own bus name"},
        {anonymous, "USB\\VID_1A86&PID_7523&REV_0264", "USB Serial Port (ttyUSB4)", "no strings: a plain name"},
        {FakeAdapter::CdcAcm("ttyACM0"), "USB\\VID_2341&PID_0043&REV_0001", "Arduino (www.arduino.cc) Uno (ttyACM0)",
         "cdc_acm: the tty hangs on the interface"},
        {FakeAdapter::LegacyUart("ttyS0"), "PLATFORM\\serial8250", "Communications Port (ttyS0)",
         "a built-in UART has no USB device"},
    };
    // All adapters are plugged before one walk. The size check then proves that no entry was lost
    // or counted twice.
    for (const auto& row : rows) {
        Plug(row.adapter);
    }
    const auto ports = EnumerateSerialPorts();
    ASSERT_EQ(ports.size(), rows.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        // Each port is looked up by name, because ordering is tested on its own.
        const auto found = std::find_if(ports.begin(), ports.end(),
                                        [&](const SerialDeviceInfo& p) { return p.PortName == row.adapter.Name; });
        ASSERT_NE(found, ports.end());
        EXPECT_EQ(found->HardwareId, row.hardwareId);
        EXPECT_EQ(found->FriendlyName, row.friendlyName);
        EXPECT_EQ(found->Driver, row.adapter.Driver);
    }
}

// Only ttyUSB0 and ttyS2 have both a sysfs entry and a live device file and are real serial
// hardware. ttyUSB1 lacks the file, ttyUSB2's link dangles, tty1 is a virtual terminal, ttyS1 has
// no chip, and ttyUSB7 lacks the sysfs entry. The result is sorted, so ttyS2 comes before ttyUSB0.
TEST_F(DevicesTest, OnlyPresentPortsAreListed) {
    Plug(FakeAdapter::Ftdi("ttyUSB0"));
    tree.AddSysfsEntry(FakeAdapter::Ftdi("ttyUSB1"));  // no device file yet
    tree.AddSysfsEntry(FakeAdapter::Pl2303("ttyUSB2"));
    tree.AddDeviceFile("ttyUSB2", tree.DevRoot() + "/no-such-target");  // dangling
    tree.AddVirtualTty("tty1");
    tree.AddDeviceFile("tty1", line.SlavePath());
    Plug(FakeAdapter::LegacyUart("ttyS1", /*chipPresent=*/false));
    Plug(FakeAdapter::LegacyUart("ttyS2", /*chipPresent=*/true));
    tree.AddDeviceFile("ttyUSB7", line.SlavePath());  // a device file without sysfs entry

    EXPECT_EQ(Names(EnumerateSerialPorts()), (std::vector<std::string>{"ttyS2", "ttyUSB0"}));
}

// Enumeration keeps no state between walks. Removing just the device file is enough to drop a
// port, and a fresh plug brings it back.
TEST_F(DevicesTest, ArrivalAndRemovalShowInTheNextWalk) {
    Plug(FakeAdapter::Ftdi("ttyUSB0"));
    EXPECT_EQ(Names(EnumerateSerialPorts()), std::vector<std::string>{"ttyUSB0"});
    tree.RemoveDeviceFile("ttyUSB0");
    EXPECT_TRUE(EnumerateSerialPorts().empty()) << "gone as soon as its device file is";
    tree.RemoveSysfsEntry("ttyUSB0");
    EXPECT_TRUE(EnumerateSerialPorts().empty());
    Plug(FakeAdapter::Ftdi("ttyUSB0"));
    EXPECT_EQ(Names(EnumerateSerialPorts()), std::vector<std::string>{"ttyUSB0"});
}

// Natural order compares the trailing numbers as numbers, so ttyUSB2 comes before ttyUSB10. Plain
// string order would put ttyUSB10 first. The prefixes still sort as text, so ttyACM comes before
// ttyUSB.
TEST_F(DevicesTest, NaturalNameOrder) {
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM1", "ttyUSB1"}) {
        Plug(FakeAdapter::Ftdi(name));
    }
    EXPECT_EQ(Names(EnumerateSerialPorts()), (std::vector<std::string>{"ttyACM1", "ttyUSB1", "ttyUSB2", "ttyUSB10"}));
}

// The entry's device link points at "/", outside the sysfs tree. Enumeration must not follow it,
// so the port is not listed even though its device file exists.
TEST_F(DevicesTest, DeviceLinkLeavingTheTreeIsIgnored) {
    const auto entry = std::filesystem::path(tree.SysfsRoot()) / "class" / "tty" / "ttyUSB5";
    std::filesystem::create_directories(entry);
    std::filesystem::create_directory_symlink("/", entry / "device");
    tree.AddDeviceFile("ttyUSB5", line.SlavePath());
    EXPECT_TRUE(EnumerateSerialPorts().empty());
}

// The USB interface names the port by where its adapter sits, not by the
// name the kernel gave it: the same after a replug into the same socket under
// another name, another for the second port of a dual adapter, another for
// an adapter in another socket, none for a built-in UART.
TEST_F(DevicesTest, EachUsbPortIsKnownByItsUsbInterface) {
    // The fake USB controller's folder, relative to the sysfs root. The expected interface paths
    // are built on it.
    const std::string host = "devices/pci0000:00/0000:00:14.0/usb1/";
    FakeAdapter first = FakeAdapter::Ftdi("ttyUSB0");
    first.UsbSocket = "1-1.2";
    FakeAdapter second = FakeAdapter::Ftdi("ttyUSB1");
    second.UsbSocket = "1-1.2";
    second.Interface = 1;
    FakeAdapter elsewhere = FakeAdapter::Pl2303("ttyUSB2");
    elsewhere.UsbSocket = "1-1.3";
    FakeAdapter modem = FakeAdapter::CdcAcm("ttyACM0");
    modem.UsbSocket = "1-1.4";
    // The FTDI pair share socket 1-1.2 but sit on interfaces 0 and 1. The other two adapters have
    // sockets of their own.
    for (const FakeAdapter& adapter : {first, second, elsewhere, modem, FakeAdapter::LegacyUart("ttyS0")}) {
        Plug(adapter);
    }
    struct Row {
        const char* name;
        std::string usbInterface;
        const char* shows;
    };
    const std::vector<Row> rows = {
        {"ttyUSB0", host + "1-1.2/1-1.2:1.0", "usb-serial: the interface above the port's own folder"},
        {"ttyUSB1", host + "1-1.2/1-1.2:1.1", "the second port of a dual adapter: its own interface"},
        {"ttyUSB2", host + "1-1.3/1-1.3:1.0", "another socket"},
        {"ttyACM0", host + "1-1.4/1-1.4:1.0", "cdc_acm: the tty hangs on the interface itself"},
        {"ttyS0", "", "a built-in UART is not on USB"},
        {"ttyUSB9", "", "no such port"},
    };
    const auto ports = EnumerateSerialPorts();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shows);
        // A single-port interface gives place 0, so the port id is the interface plus "#0". Ports
        // without an interface get an empty id.
        const std::string usbPort = row.usbInterface.empty() ? "" : row.usbInterface + "#0";
        // UsbPortOf looks up one name directly. It gives an empty text for ttyUSB9, which does not
        // exist, and for the UART.
        EXPECT_EQ(UsbPortOf(row.name), usbPort);
        const auto found = std::find_if(ports.begin(), ports.end(),
                                        [&](const SerialDeviceInfo& p) { return p.PortName == row.name; });
        // The unknown port is absent from the list, so only UsbPortOf can be checked for it.
        if (found != ports.end()) {
            EXPECT_EQ(found->UsbInterface, row.usbInterface);
            EXPECT_EQ(found->UsbPort, usbPort);
        }
    }

    // The first adapter drops out and is back in its socket under a new name.
    tree.Unplug("ttyUSB0");
    // Once unplugged, the old name resolves to nothing.
    EXPECT_EQ(UsbPortOf("ttyUSB0"), "");
    first.Name = "ttyUSB3";
    Plug(first);
    // Same socket and interface under the new name, so the same id as before the replug.
    EXPECT_EQ(UsbPortOf("ttyUSB3"), host + "1-1.2/1-1.2:1.0#0");
    EXPECT_EQ(UsbPortOf("ttyUSB1"), host + "1-1.2/1-1.2:1.1#0") << "the other port of the adapter stays";
}

// A multi-port adapter whose driver puts all its ports on one USB interface
// (a MosChip quad) has as many ports as ttys there: each is known by its
// port_number, or by its place in name order where the driver writes none,
// and keeps it when the adapter comes back under other names. A tty that
// hangs on the USB device itself, on no interface, is known by its name.
TEST_F(DevicesTest, EachPortOfAMultiPortInterfaceIsKnownByItsPlaceThere) {
    const std::string quad = "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0";
    const std::string plain = "devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0";
    // Left open after "1-5:1." so each row can append its interface number, 0 or 1.
    const std::string dual = "devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.";
    FakeAdapter bare = FakeAdapter::Ftdi("ttyUSB20");
    bare.UsbSocket = "1-6";
    // Puts the tty on the USB device instead of an interface. With no interface it gets no port
    // id, and it is known only by its name.
    bare.OnUsbDevice = true;
    struct Row {
        const char* shows;
        FakeAdapter adapter;
        std::string usbPort;
    };
    // Sets the port_number the place is read from. plainPort passes -1, so no port_number is
    // written and places follow natural name order: ttyUSB9 is #0 and ttyUSB10 is #1.
    const auto quadPort = [](const char* name, int number) { return FakeAdapter::MosChipQuad(name, "1-3", number); };
    const auto plainPort = [](const char* name) { return FakeAdapter::MosChipQuad(name, "1-4", -1); };
    const auto dualPort = [](const char* name, int interface) {
        FakeAdapter adapter = FakeAdapter::Ftdi(name);
        adapter.UsbSocket = "1-5";
        adapter.Interface = interface;
        return adapter;
    };
    const std::vector<Row> before = {
        {"quad, port_number 0", quadPort("ttyUSB0", 0), quad + "#0"},
        {"quad, port_number 1", quadPort("ttyUSB1", 1), quad + "#1"},
        {"quad, port_number 2", quadPort("ttyUSB2", 2), quad + "#2"},
        {"quad, port_number 3", quadPort("ttyUSB3", 3), quad + "#3"},
        {"no port_number: first in name order", plainPort("ttyUSB9"), plain + "#0"},
        {"no port_number: second in name order (natural)", plainPort("ttyUSB10"), plain + "#1"},
        {"a dual adapter of two interfaces: first", dualPort("ttyUSB11", 0), dual + "0#0"},
        {"a dual adapter of two interfaces: second", dualPort("ttyUSB12", 1), dual + "1#0"},
        {"on the USB device itself: by its name", bare, ""},
    };
    // The quad back under other names, its ports found in another order.
    const std::vector<Row> after = {
        {"back: port_number 1 as ttyUSB4", quadPort("ttyUSB4", 1), quad + "#1"},
        {"back: port_number 0 as ttyUSB5", quadPort("ttyUSB5", 0), quad + "#0"},
        {"back: port_number 3 as ttyUSB6", quadPort("ttyUSB6", 3), quad + "#3"},
        {"back: port_number 2 as ttyUSB7", quadPort("ttyUSB7", 2), quad + "#2"},
    };
    // UsbInterface must be the port id up to its last '#'. quad + "#2" gives quad. For the bare
    // tty, rfind finds no '#', so substr keeps the whole empty text and the interface must be
    // empty too.
    const auto expectPorts = [&](const std::vector<Row>& rows) {
        const auto ports = EnumerateSerialPorts();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.shows);
            EXPECT_EQ(UsbPortOf(row.adapter.Name), row.usbPort);
            const auto found = std::find_if(ports.begin(), ports.end(),
                                            [&](const SerialDeviceInfo& p) { return p.PortName == row.adapter.Name; });
            ASSERT_NE(found, ports.end()) << "not listed";
            EXPECT_EQ(found->UsbPort, row.usbPort);
            EXPECT_EQ(found->UsbInterface, row.usbPort.substr(0, row.usbPort.rfind('#')));
        }
    };
    for (const Row& row : before) {
        Plug(row.adapter);
    }
    expectPorts(before);

    // Unplugs all four quad ports so their old names resolve to nothing.
    for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3"}) {
        tree.Unplug(name);
        EXPECT_EQ(UsbPortOf(name), "");
    }
    // The quad returns under new names in a shuffled order. Each place must follow its
    // port_number, not the plug order or the name.
    for (const Row& row : after) {
        Plug(row.adapter);
    }
    expectPorts(after);
}

// The parts of a port's identity, also as results kept before the place was
// part of it name the interface alone.
TEST(UsbPortText, SplitsIntoInterfaceAndPlace) {
    struct Row {
        std::string text;
        std::string interface;
        int place;
    };
    // A text made by UsbPortId splits back into its parts. Text with no '#' keeps the whole text
    // as the interface with place -1. So do a bare '#', a non-digit place and a number too large
    // to hold. Empty text gives an empty interface and -1.
    const std::vector<Row> rows = {
        {UsbPortId("devices/usb1/1-3/1-3:1.0", 2), "devices/usb1/1-3/1-3:1.0", 2},
        {"devices/usb1/1-3/1-3:1.0#0", "devices/usb1/1-3/1-3:1.0", 0},
        {"devices/usb1/1-3/1-3:1.0", "devices/usb1/1-3/1-3:1.0", -1},
        {"devices/usb1/1-3/1-3:1.0#", "devices/usb1/1-3/1-3:1.0#", -1},
        {"devices/usb1/1-3/1-3:1.0#x1", "devices/usb1/1-3/1-3:1.0#x1", -1},
        {"devices/usb1/1-3/1-3:1.0#99999999999", "devices/usb1/1-3/1-3:1.0#99999999999", -1},
        {"", "", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const UsbPortParts parts = SplitUsbPort(row.text);
        EXPECT_EQ(parts.Interface, row.interface);
        EXPECT_EQ(parts.Place, row.place);
    }
}

// Explicit roots override the fixture's tree. A sysfs root that does not exist gives an empty
// list, not an error.
TEST_F(DevicesTest, MissingTreeGivesNoPorts) {
    EXPECT_TRUE(EnumerateSerialPorts(tree.SysfsRoot() + "/nothing", tree.DevRoot()).empty());
}

TEST_F(DevicesTest, PortNamesAndDevicePaths) {
    struct Row {
        const char* name;
        bool valid;
    };
    // Empty names, names with a '/', and names containing ".." anywhere are rejected. Other dots,
    // as in "tty.usb", are allowed.
    const Row rows[] = {
        {"ttyUSB0", true}, {"COM3", true},   {"tty.usb", true}, {"", false},
        {"..", false},     {"../ttyS0", false}, {"a/b", false}, {"ttyUSB0..", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsValidPortName(row.name), row.valid);
        // PortDevicePath joins the device root and the name for valid names only. It returns an
        // empty text otherwise, so no path can leave the device folder.
        EXPECT_EQ(PortDevicePath(row.name), row.valid ? tree.DevRoot() + "/" + row.name : std::string());
    }
}

// With both variables unset, the roots fall back to the real /sys and /dev, and device paths
// follow them.
TEST(DeviceRoots, DefaultsWithoutEnvironment) {
    ::unsetenv("KELVO_SYSFS_ROOT");
    ::unsetenv("KELVO_DEV_ROOT");
    EXPECT_EQ(SysfsRoot(), "/sys");
    EXPECT_EQ(DevRoot(), "/dev");
    EXPECT_EQ(PortDevicePath("ttyUSB0"), "/dev/ttyUSB0");
}

}  // namespace
