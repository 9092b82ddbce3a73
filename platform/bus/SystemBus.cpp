#include "platform/bus/SystemBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <QDBusError>

#include "platform/log/Log.h"

namespace {

// libdbus's system bus when $DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
// How often the wait looks whether a stop signal is waiting.
constexpr std::chrono::milliseconds kSignalCheck{100};

QString NextConnectionName()
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("kelvo-system-bus-%1").arg(++counter);
}

std::string BusAddress()
{
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return address.isEmpty() ? std::string(kDefaultSystemBus) : address.toStdString();
}

// The socket of the first unix:path= or unix:abstract= entry of an address;
// none for other transports (those are not looked at beforehand).
std::optional<sockaddr_un> UnixSocketOf(const std::string& address, socklen_t& length)
{
    std::size_t start = 0;
    while (start <= address.size()) {
        const std::size_t end = std::min(address.find(';', start), address.size());
        const std::string entry = address.substr(start, end - start);
        start = end + 1;
        if (entry.rfind("unix:", 0) != 0) continue;
        for (const char* key : {"path=", "abstract="}) {
            const std::size_t at = entry.find(key, 5);
            if (at == std::string::npos || (entry[at - 1] != ':' && entry[at - 1] != ',')) continue;
            const std::size_t valueStart = at + std::strlen(key);
            const std::string value = entry.substr(valueStart, entry.find(',', valueStart) - valueStart);
            sockaddr_un socket{};
            socket.sun_family = AF_UNIX;
            const bool abstract = key[0] == 'a';
            const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with NUL
            if (value.empty() || value.size() + offset >= sizeof socket.sun_path) return std::nullopt;
            std::memcpy(socket.sun_path + offset, value.data(), value.size());
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + value.size() + (abstract ? 0 : 1));
            return socket;
        }
    }
    return std::nullopt;
}

bool StopSignalWaiting()
{
    sigset_t waiting;
    sigemptyset(&waiting);
    if (sigpending(&waiting) != 0) return false;
    return sigismember(&waiting, SIGTERM) == 1 || sigismember(&waiting, SIGINT) == 1 ||
           sigismember(&waiting, SIGHUP) == 1;
}

enum class Probe { Answers, Silent, Stopped, Unknown };

// Opens the bus's first exchange (the start of its authentication) and waits
// a bounded time for any answer: a bus daemon that is stalled accepts the
// connection but never answers, and libdbus would then wait without a bound.
// A stop signal waiting ends the wait at once.
Probe ProbeBus(const std::string& address)
{
    socklen_t length = 0;
    const std::optional<sockaddr_un> where = UnixSocketOf(address, length);
    if (!where) return Probe::Unknown;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Probe::Unknown;
    Probe outcome = Probe::Unknown;
    const auto deadline = std::chrono::steady_clock::now() + kSystemBusAnswerLimit;
    // Connecting to a listening socket whose backlog is full waits too.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*where), length) == 0 || errno == EAGAIN ||
        errno == EINPROGRESS) {
        char hexUid[32] = {};
        const std::string uid = std::to_string(::geteuid());
        for (std::size_t i = 0; i < uid.size() && 2 * i + 2 < sizeof hexUid; ++i) {
            std::snprintf(hexUid + 2 * i, 3, "%02x", static_cast<unsigned>(uid[i]));
        }
        const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\n";
        bool sent = false;
        outcome = Probe::Silent;
        while (true) {
            const auto now = std::chrono::steady_clock::now();
            if (StopSignalWaiting()) {
                outcome = Probe::Stopped;
                break;
            }
            if (now >= deadline) break;
            pollfd watch{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            const int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, kSignalCheck).count()) + 1);
            if (ready < 0 && errno != EINTR) {
                outcome = Probe::Unknown;
                break;
            }
            if (ready <= 0) continue;
            if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (watch.revents & POLLIN) == 0) {
                // Refused or closed: libdbus finds that out quickly itself.
                outcome = Probe::Unknown;
                break;
            }
            if (!sent) {
                sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
                if (!sent) {
                    outcome = Probe::Unknown;
                    break;
                }
                continue;
            }
            outcome = Probe::Answers;
            break;
        }
    }
    ::close(fd);
    return outcome;
}

// Addresses found silent: a second connection of the same program does not
// wait out the bound again.
std::mutex silentLock;
std::set<std::string>& SilentAddresses()
{
    static std::set<std::string> addresses;
    return addresses;
}

QDBusConnection Connect(const QString& name, const char* purpose)
{
    const std::string address = BusAddress();
    bool silent = false;
    {
        std::scoped_lock lock(silentLock);
        silent = SilentAddresses().count(address) != 0;
    }
    if (!silent) {
        const Probe probe = ProbeBus(address);
        if (probe == Probe::Silent) {
            std::scoped_lock lock(silentLock);
            SilentAddresses().insert(address);
        }
        silent = probe == Probe::Silent || probe == Probe::Stopped;
        if (probe == Probe::Silent) {
            LogWarning(std::string("System bus not reachable for ") + purpose + ": " + address +
                       " did not answer within " + std::to_string(kSystemBusAnswerLimit.count()) + " ms");
        } else if (probe == Probe::Stopped) {
            LogInfo(std::string("System bus not connected for ") + purpose + ": the program is stopping");
        }
    }
    if (silent) return QDBusConnection(name);  // not connected
    if (!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS")) {
        return QDBusConnection::connectToBus(QString::fromStdString(address), name);
    }
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
}

}  // namespace

SystemBusConnection::SystemBusConnection(const char* purpose)
    : name_(NextConnectionName()), bus_(Connect(name_, purpose))
{
    if (!bus_.isConnected()) {
        const QDBusError error = bus_.lastError();
        if (error.isValid()) {
            LogWarning(std::string("System bus not reachable for ") + purpose + ": " + error.name().toStdString() +
                       " " + error.message().toStdString());
        }
    }
}

SystemBusConnection::~SystemBusConnection()
{
    QDBusConnection::disconnectFromBus(name_);
}
