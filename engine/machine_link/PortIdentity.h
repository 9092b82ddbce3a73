// Which port is which, as the machines' links and the port threads know
// them across a replug: a port's identity (its name, and where its adapter
// gives it), the rule for the same port and for a port that may have been
// this one, and what is kept per port past its thread (the protocol versions
// its machines announced).
#pragma once

#include <cstddef>
#include <string>

#include "engine/machine_link/LineState.h"
#include "platform/devices/Devices.h"

// A port as its machines' links know it: the name it is opened by, and where
// its adapter gives it (platform/devices' UsbPort: its USB interface and its
// place there; "" for a port not on USB). An adapter that drops out and
// comes back in the same socket may get other names, but keeps its ports'
// places.
struct PortIdentity {
    std::string Name;
    std::string Device;
};

// Both ports are on USB and on one interface of one adapter: the same port,
// or two ports of a multi-port adapter.
inline bool OnOneUsbInterface(const PortIdentity& a, const PortIdentity& b) {
    return !a.Device.empty() && !b.Device.empty() &&
           SplitUsbPort(a.Device).Interface == SplitUsbPort(b.Device).Interface;
}

// The same port: by USB interface and place when both know theirs (an
// adapter back under other names is the same port; two adapters that swapped
// names are not, nor are the two ports of a dual adapter or the ports of a
// multi-port one), else by name. A result kept before ports were known by
// their place names the interface alone: on that interface its name tells
// the port.
inline bool SamePort(const PortIdentity& a, const PortIdentity& b) {
    if (a.Device.empty() || b.Device.empty()) {
        return a.Name == b.Name;
    }
    const UsbPortParts first = SplitUsbPort(a.Device);
    const UsbPortParts second = SplitUsbPort(b.Device);
    if (first.Interface != second.Interface) {
        return false;
    }
    if (first.Place >= 0 && second.Place >= 0) {
        return first.Place == second.Place;
    }
    if (first.Place < 0 && second.Place < 0) {
        return true;  // both knew the interface alone
    }
    return a.Name == b.Name;
}

// A port that may have been this one: the same port, or one of its name in
// another USB socket (the adapter may have moved), never another port of the
// same interface.
inline bool MayBeSamePort(const PortIdentity& a, const PortIdentity& b) {
    return SamePort(a, b) || (a.Name == b.Name && !OnOneUsbInterface(a, b));
}

// The protocol versions of the ports' machines, kept past their port
// threads, so a port opened again (a replug, a glitch) reads its machines as
// they answered before until they answer anew. A port is found as its
// machines' links find it: by its place in its USB socket, so an adapter back
// under another name reads its machines as before; failing that by its name
// (MayBeSamePort), never as another port of the same interface. Bounded: a
// repeat now and then beyond the bound, never unbounded. Any thread.
class KeptLineVersions {
public:
    // Most ports kept; beyond it the one kept longest ago goes.
    static constexpr std::size_t MaxPorts = 256;

    // What the port's machines announced while it was open before; the
    // start version for all of them when it never was.
    static LineProtocolVersions Of(const PortIdentity& port);
    static void Keep(const PortIdentity& port, const LineProtocolVersions& versions);
    // Forgets every port's (tests: a fresh process).
    static void Forget();
};
