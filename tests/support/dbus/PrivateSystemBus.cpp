/*
 * Runs a private dbus-daemon for the life of a PrivateSystemBus: the constructor writes an
 * allow-all config into a fresh temp folder, starts the daemon, reads the address it prints and
 * puts it in $DBUS_SYSTEM_BUS_ADDRESS. The destructor restores the variable's earlier value or
 * unsets it, resumes a stalled daemon, drops the child and removes the folder.
 * ScopedSystemBusAddress uses the same save-and-restore helpers to point the variable elsewhere
 * for a scope.
 */
#include "tests/support/dbus/PrivateSystemBus.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dbus/ChildProcess.h"

namespace {

constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// The daemon prints its address within milliseconds; this is for a loaded machine.
constexpr std::chrono::milliseconds kAddressWait{20'000};

// Returns none for an unset variable, as opposed to an empty one, so RestoreVariable can unset it
// again instead of setting it to "".
std::optional<std::string> ReadVariable()
{
    const char* value = std::getenv(kVariable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void RestoreVariable(const std::optional<std::string>& old)
{
    if (old) {
        setenv(kVariable, old->c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
}

// Everyone on this bus is the test's own user: allow every name and message.
std::string Config(const std::filesystem::path& socket)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" + socket.string() + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
           "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() : oldAddress_(ReadVariable())
{
    // mkdtemp rewrites the six X's in place, so afterwards pattern holds the created folder's
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-bus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "no temp folder for the private bus";
        // oldAddress_ is already saved, so the destructor's restore is harmless after an early
        // failure.
        return;
    }
    folder_ = pattern;
    const std::filesystem::path config = folder_ / "bus.conf";
    std::ofstream(config) << Config(folder_ / "bus");

    // --print-address makes the daemon write its address to standard output, where ReadLine below
    // picks it up.
    daemon_ = std::make_unique<ChildProcess>(
        kDaemon, std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address", "--nopidfile"});
    if (!daemon_->Running()) {
        ADD_FAILURE() << "cannot start " << kDaemon << " (install the dbus-daemon package)";
        return;
    }
    address_ = daemon_->ReadLine(kAddressWait);
    // Empty means the wait ran out or the daemon printed nothing; the variable is then left as it
    // was.
    if (address_.empty()) {
        ADD_FAILURE() << "the private bus gave no address";
        return;
    }
    setenv(kVariable, address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus()
{
    RestoreVariable(oldAddress_);
    // A stopped daemon would keep the SIGTERM of its end waiting.
    Stall(false);
    daemon_.reset();
    if (!folder_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PrivateSystemBus::AbsentAddress() const
{
    return "unix:path=" + (folder_ / "no-bus-here").string();
}

void PrivateSystemBus::Stall(bool stalled)
{
    // Does nothing when the constructor failed before creating the daemon.
    if (daemon_) daemon_->Signal(stalled ? SIGSTOP : SIGCONT);
}

ScopedSystemBusAddress::ScopedSystemBusAddress(const std::string& address) : old_(ReadVariable())
{
    setenv(kVariable, address.c_str(), 1);
}

ScopedSystemBusAddress::~ScopedSystemBusAddress() { RestoreVariable(old_); }
