// The serial ports present on this machine, described the way port discovery
// expects them: a port name ("PortName"), a friendly name and a hardware id
// in the Windows forms that the discovery rules match.
//
// The walk reads the sysfs tree ($KELVO_SYSFS_ROOT, default /sys): every
// class/tty entry with a `device` link whose device file exists under
// $KELVO_DEV_ROOT (default /dev). The driver is the base name of
// device/driver; the USB device is the nearest folder at or above the
// resolved device folder that holds idVendor. From it:
//   hardware id   ftdi_sio:        FTDIBUS\VID_0403+PID_6010+REV_0700
//                 mos7720/mos7840: MOSCHIP\VID_9710&PID_7840&REV_0001
//                 other USB:       USB\VID_067B&PID_2303&REV_0300
//                 not USB:         <BUS>\<driver>, such as SERIAL-BASE\port
//   friendly name "<manufacturer> <product> (<name>)"; the manufacturer is
//                 "Prolific" for pl2303; an absent part is left out, and with
//                 neither it is "USB Serial Port (<name>)"; not USB:
//                 "Communications Port (<name>)"
// A built-in UART slot that reports no chip (its "type" reads 0) is not present.
// A USB port is also known by where it sits (UsbPort): the USB interface its
// adapter gives it and its place on that interface. That stays while the
// adapter stays in its USB socket, whatever name the kernel gives the port,
// and tells apart the two ports of a dual adapter (two interfaces) and the
// ports of a multi-port adapter whose driver puts them all on one interface
// (mos7840, mos7720: each with its own port_number).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SerialDeviceInfo {
    std::string PortName;      // "ttyUSB0": the name the port is opened by
    std::string FriendlyName;  // "FTDI Dual RS232-HS (ttyUSB0)"
    std::string HardwareId;    // "FTDIBUS\VID_0403+PID_6010+REV_0700"
    std::string Driver;        // "ftdi_sio"; "" when the device has none
    // The USB interface the port hangs on, as its sysfs path below the sysfs
    // root ("devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0"): the
    // folder just below the USB device on the way to the port's device
    // folder (usb-serial hangs a folder named after the port below it,
    // cdc_acm the tty on the interface itself). "" for a port not on USB,
    // and where UsbPort is "".
    std::string UsbInterface;
    // The port on that interface: UsbPortId(UsbInterface, place), the place
    // being the port's port_number (usb-serial), else its index among the
    // interface's ttys in natural name order. "" for a port not on USB, one
    // whose device folder is not below its USB device, and one its interface
    // does not list: such a port is known by its name.
    std::string UsbPort;
};

// $KELVO_SYSFS_ROOT, or /sys.
std::string SysfsRoot();
// $KELVO_DEV_ROOT, or /dev.
std::string DevRoot();

// A port name names one entry of the device folder: not empty, no "/", no "..".
bool IsValidPortName(std::string_view portName);

// The device file of a port: DevRoot() + "/" + name. "" (and a log line)
// for a name that IsValidPortName refuses.
std::string PortDevicePath(std::string_view portName);

// The ports present now, in natural name order (ttyUSB2 before ttyUSB10).
// An unreadable tree gives an empty list and a log line.
std::vector<SerialDeviceInfo> EnumerateSerialPorts();
std::vector<SerialDeviceInfo> EnumerateSerialPorts(const std::string& sysfsRoot, const std::string& devRoot);

// A port's place on its interface is written after this mark:
// "<interface>#<place>" ('#' is in no sysfs USB folder name).
inline constexpr char USB_PORT_PLACE_MARK = '#';

std::string UsbPortId(const std::string& usbInterface, int place);

// The parts of a UsbPort. Place -1 for a text that names the interface alone
// (results kept before ports were known by their place on it).
struct UsbPortParts {
    std::string Interface;
    int Place = -1;
};
UsbPortParts SplitUsbPort(std::string_view usbPort);

// The UsbPort of the present port of that name; "" when it is not on USB or
// not present.
std::string UsbPortOf(std::string_view portName);
