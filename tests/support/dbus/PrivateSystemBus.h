// A private message bus for tests: a `dbus-daemon --nofork` child (killed with
// the test process too, should that crash) listening on
// a unix socket in a temp folder, named in $DBUS_SYSTEM_BUS_ADDRESS for this
// process and the programs it starts, for the life of the object. The daemon
// is killed and the variable's old value restored when the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class ChildProcess;

class PrivateSystemBus {
public:
    // Starts the daemon and waits for its address; a failure shows as an
    // empty Address() and a gtest failure.
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // The bus address as the daemon printed it ("unix:path=...,guid=...").
    const std::string& Address() const { return address_; }
    // An address in the same temp folder where no bus listens (for "no bus").
    std::string AbsentAddress() const;
    // Stops the daemon (SIGSTOP) or lets it go on: while stalled, the kernel
    // still takes connections, and nobody answers them.
    void Stall(bool stalled);

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
    std::optional<std::string> oldAddress_;
};

// Points $DBUS_SYSTEM_BUS_ADDRESS elsewhere for the life of the object.
class ScopedSystemBusAddress {
public:
    explicit ScopedSystemBusAddress(const std::string& address);
    ~ScopedSystemBusAddress();
    ScopedSystemBusAddress(const ScopedSystemBusAddress&) = delete;
    ScopedSystemBusAddress& operator=(const ScopedSystemBusAddress&) = delete;

private:
    std::optional<std::string> old_;
};
