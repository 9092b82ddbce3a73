// One connection of our own to the system bus: the bus $DBUS_SYSTEM_BUS_ADDRESS
// names when it is set, else the system's (the rule libdbus follows). The
// address is read at each connection, not once per process as libdbus and
// QDBusConnection::systemBus() do, so a test can point it at a private bus.
// Connecting is one quick exchange with the bus daemon (never with a service
// on the bus). A daemon that accepts but does not answer (stalled) would hold
// libdbus without a bound: the daemon's first answer is waited for at most
// kSystemBusAnswerLimit, after which the connection is "no bus" (and later
// connections to the same address do not wait again); a stop signal waiting
// (SIGTERM, SIGINT, SIGHUP, blocked for the main loop) ends that wait at once.
// Internal to platform/bus.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <chrono>

inline constexpr std::chrono::milliseconds kSystemBusAnswerLimit{3'000};

class SystemBusConnection {
public:
    // `purpose` names the user in the one log line a failed connection leaves.
    explicit SystemBusConnection(const char* purpose);
    ~SystemBusConnection();
    SystemBusConnection(const SystemBusConnection&) = delete;
    SystemBusConnection& operator=(const SystemBusConnection&) = delete;

    QDBusConnection& Bus() { return bus_; }
    bool Connected() const { return bus_.isConnected(); }

private:
    QString name_;
    QDBusConnection bus_;
};
