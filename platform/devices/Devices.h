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
// A USB port also gets the USB interface it sits on (UsbInterface): the same
// while its adapter stays in its USB socket, whatever name the kernel gives
// the port, and one apart from the other port of a dual adapter.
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
    // cdc_acm the tty on the interface itself). "" for a port not on USB.
    std::string UsbInterface;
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

// The UsbInterface of the present port of that name; "" when it is not on
// USB or not present.
std::string UsbInterfaceOfPort(std::string_view portName);
