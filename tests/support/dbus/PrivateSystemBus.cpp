#include "tests/support/dbus/PrivateSystemBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

extern char** environ;

namespace {

constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// The daemon prints its address within milliseconds; this is for a loaded machine.
constexpr int kAddressWaitMs = 20'000;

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

// Reads the first line the daemon writes, waiting at most kAddressWaitMs.
std::string ReadAddressLine(int fd)
{
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kAddressWaitMs) <= 0) return {};
        std::array<char, 256> buffer{};
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) return {};
        line.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() : oldAddress_(ReadVariable())
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-bus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "no temp folder for the private bus";
        return;
    }
    folder_ = pattern;
    const std::filesystem::path config = folder_ / "bus.conf";
    std::ofstream(config) << Config(folder_ / "bus");

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the private bus";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string configArgument = "--config-file=" + config.string();
    char* argv[] = {const_cast<char*>(kDaemon), const_cast<char*>(configArgument.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address"),
                    const_cast<char*>("--nopidfile"), nullptr};
    const int spawned = posix_spawn(&daemon_, kDaemon, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        daemon_ = -1;
        close(out[0]);
        ADD_FAILURE() << "cannot start " << kDaemon << " (install the dbus-daemon package)";
        return;
    }
    address_ = ReadAddressLine(out[0]);
    close(out[0]);
    if (address_.empty()) {
        ADD_FAILURE() << "the private bus gave no address";
        return;
    }
    setenv(kVariable, address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus()
{
    RestoreVariable(oldAddress_);
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        int status = 0;
        waitpid(daemon_, &status, 0);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PrivateSystemBus::AbsentAddress() const
{
    return "unix:path=" + (folder_ / "no-bus-here").string();
}

ScopedSystemBusAddress::ScopedSystemBusAddress(const std::string& address) : old_(ReadVariable())
{
    setenv(kVariable, address.c_str(), 1);
}

ScopedSystemBusAddress::~ScopedSystemBusAddress() { RestoreVariable(old_); }
