// One connection of our own to the system bus: the bus $DBUS_SYSTEM_BUS_ADDRESS
// names when it is set, else the system's (the rule libdbus follows). The
// address is read at each connection, not once per process as libdbus and
// QDBusConnection::systemBus() do, so a test can point it at a private bus.
// Connecting is one quick exchange with the bus daemon (never with a service
// on the bus). A daemon that accepts but does not answer (stalled), or whose
// queue of connections waiting to be accepted is full, would hold libdbus
// without a bound: the bus is first looked at (ProbeSystemBus), its first
// answer waited for at most kSystemBusAnswerLimit, and libdbus connects only
// to a bus that answered or one it finds refused at once itself (or one on
// a transport other than a Unix socket, which is not looked at). A stop
// signal (SIGTERM, SIGINT, SIGHUP; see StopSignals.h) ends that wait at once
// unless told otherwise.
// Internal to platform/bus.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

inline constexpr std::chrono::milliseconds kSystemBusAnswerLimit{3'000};

// What a look at the bus found. Any thread; waits at most the limit.
struct SystemBusProbe {
    enum class Result {
        Answers,      // the daemon answered the first exchange
        Silent,       // no answer within the limit, or its queue stayed full
        Stopped,      // a stop signal ended the wait
        Refused,      // refused or closed at once: libdbus finds that out quickly too
        NotLookedAt,  // a transport other than a Unix socket
    };
    std::string Address;
    Result Outcome = Result::NotLookedAt;
};

struct SystemBusProbeLimits {
    // The bus looked at (SystemBusAddress()): read before another thread looks.
    std::string Address;
    std::chrono::milliseconds AnswerLimit = kSystemBusAnswerLimit;
    // False for the one connection made while the program stops.
    bool EndsAtStopSignal = true;
    // Set by another thread to end the wait (as "stopped").
    const std::atomic<bool>* Cancel = nullptr;
};

// The address of the system bus as $DBUS_SYSTEM_BUS_ADDRESS names it now.
std::string SystemBusAddress();

SystemBusProbe ProbeSystemBus(const SystemBusProbeLimits& limits);

// A look at the bus on a thread of its own (a silent bus takes seconds), its
// outcome handed to `looked` on the thread of `context`, whose event loop
// runs it; a loop's thread never waits for the bus. Make, start and destroy
// it on that thread, and let it go before `context` (make it a member of
// it). Destroying it ends a look under way within a tenth of a second;
// `looked` is then not called.
class SystemBusLook {
public:
    SystemBusLook() = default;
    ~SystemBusLook();
    SystemBusLook(const SystemBusLook&) = delete;
    SystemBusLook& operator=(const SystemBusLook&) = delete;

    // `limits.Cancel` is this object's own.
    void Start(QObject* context, SystemBusProbeLimits limits, std::function<void(const SystemBusProbe&)> looked);

private:
    void Join();

    std::thread thread_;
    std::atomic<bool> cancel_{false};
};

class SystemBusConnection {
public:
    // Connects after a look (see SystemBusLook, ProbeSystemBus): libdbus is
    // not asked to connect to a bus that did not answer. `purpose` names the
    // user in the one log line a failed connection leaves.
    SystemBusConnection(const char* purpose, const SystemBusProbe& probe);
    ~SystemBusConnection();
    SystemBusConnection(const SystemBusConnection&) = delete;
    SystemBusConnection& operator=(const SystemBusConnection&) = delete;

    QDBusConnection& Bus() { return bus_; }
    bool Connected() const { return bus_.isConnected(); }

private:
    QString name_;
    QDBusConnection bus_;
};
