/*
 * Looks at the system bus before libdbus is allowed to connect to it. UnixSocketOf takes the first
 * Unix socket from the bus address. ConnectSocket opens that socket without blocking.
 * ProbeSystemBus sends the first authentication line and waits for any byte back, checking every
 * tenth of a second whether it should stop. SystemBusLook runs that probe on a thread of its own
 * and posts the outcome to the thread of a QObject, sharing only its cancel_ flag with that
 * thread. SystemBusConnection then turns the outcome into a QDBusConnection under a fresh name:
 * connected through libdbus, or left unconnected for a silent or stopped bus.
 */
#include "platform/bus/SystemBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <QDBusError>

#include "platform/log/Log.h"
#include "platform/service/StopSignals.h"

namespace {

// libdbus's system bus when $DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
// How often the wait looks whether a stop signal is waiting.
constexpr std::chrono::milliseconds kSignalCheck{100};

// Each connection gets a name not used before in this process. connectToBus would otherwise hand
// back a connection already registered under that name, and disconnectFromBus in the destructor
// drops only this one. The counter is atomic so names stay distinct when connections are made on
// several threads.
QString NextConnectionName()
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("kelvo-system-bus-%1").arg(++counter);
}

// The socket of the first unix:path= or unix:abstract= entry of an address;
// none for other transports (those are not looked at beforehand).
std::optional<sockaddr_un> UnixSocketOf(const std::string& address, socklen_t& length)
{
    // Entries are split at ';' and start runs to size()+1, so the last entry is looked at once. An
    // empty address yields one empty entry and then none. For example, "unix:path=/a;tcp:host=x"
    // gives "unix:path=/a", then "tcp:host=x".
    std::size_t start = 0;
    while (start <= address.size()) {
        const std::size_t end = std::min(address.find(';', start), address.size());
        const std::string entry = address.substr(start, end - start);
        start = end + 1;
        // Entries of other transports are skipped, so an address made only of them gives none, and
        // the probe ends NotLookedAt.
        if (entry.rfind("unix:", 0) != 0) continue;
        for (const char* key : {"path=", "abstract="}) {
            // The search starts past "unix:", so at-1 is always inside the entry. The key must
            // follow ':' or ',', so a key that merely ends in "path=" is not taken.
            const std::size_t at = entry.find(key, 5);
            if (at == std::string::npos || (entry[at - 1] != ':' && entry[at - 1] != ',')) continue;
            const std::size_t valueStart = at + std::strlen(key);
            // The value runs to the next ',' or to the entry's end. find gives npos there, and
            // substr clamps to the end.
            const std::string value = entry.substr(valueStart, entry.find(',', valueStart) - valueStart);
            sockaddr_un socket{};
            socket.sun_family = AF_UNIX;
            const bool abstract = key[0] == 'a';
            const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with NUL
            // The sun_path array is zeroed by socket{}. Requiring size + offset to be below its
            // size leaves room for the terminating NUL of a path. A name that does not fit gives
            // none, and then the bus is not looked at.
            if (value.empty() || value.size() + offset >= sizeof socket.sun_path) return std::nullopt;
            std::memcpy(socket.sun_path + offset, value.data(), value.size());
            // A path's length counts its terminating NUL. An abstract name counts its leading NUL
            // but no terminator, as abstract names are delimited by length. For example, path
            // "/run/bus" (8 chars) gives offsetof + 8 + 1.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + value.size() + (abstract ? 0 : 1));
            return socket;
        }
    }
    return std::nullopt;
}

// A socket connected, or being connected, to `where` in `fd`; else why
// not. A full queue of connections waiting to be accepted (EAGAIN: the
// daemon accepts none, or too slowly) is tried again until `deadline`: a
// blocking connect, as libdbus makes, would wait for a free place without a
// bound.
std::optional<SystemBusProbe::Result> ConnectSocket(const sockaddr_un& where, socklen_t length,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::function<bool()>& stopping, int& fd)
{
    // On success or EINPROGRESS the open socket is left in fd for the caller. On every other
    // return fd is -1 and the socket is closed.
    while (true) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return SystemBusProbe::Result::Refused;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0 || errno == EINPROGRESS) {
            return std::nullopt;
        }
        // On a Unix stream socket, EAGAIN from connect means the listener's queue of pending
        // connections is full.
        const bool full = errno == EAGAIN;
        ::close(fd);
        fd = -1;
        // Any other error (no such socket, refused) ends as Refused, so libdbus, told to connect,
        // soon reports it itself.
        if (!full) return SystemBusProbe::Result::Refused;
        if (stopping()) return SystemBusProbe::Result::Stopped;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return SystemBusProbe::Result::Silent;
        // Sleeps at most a tenth of a second, or until the deadline when that is nearer, so a stop
        // is noticed quickly.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSignalCheck, deadline - now));
    }
}

void LogFailure(const QDBusConnection& bus, const char* purpose)
{
    // Logs only a connection that failed and that carries a valid error.
    if (bus.isConnected()) return;
    const QDBusError error = bus.lastError();
    if (error.isValid()) {
        LogWarning(std::string("System bus not reachable for ") + purpose + ": " + error.name().toStdString() + " " +
                   error.message().toStdString());
    }
}

QDBusConnection Connect(const QString& name, const char* purpose, const SystemBusProbe& probe)
{
    using Result = SystemBusProbe::Result;
    // A silent or stopped bus is never handed to libdbus. The fresh name refers to no connection,
    // so the QDBusConnection made from it is not connected.
    if (probe.Outcome == Result::Silent) {
        LogWarning(std::string("System bus not reachable for ") + purpose + ": " + probe.Address +
                   " did not answer within " + std::to_string(kSystemBusAnswerLimit.count()) + " ms");
        return QDBusConnection(name);  // not connected
    }
    if (probe.Outcome == Result::Stopped) {
        LogInfo(std::string("System bus not connected for ") + purpose + ": the program is stopping");
        return QDBusConnection(name);
    }
    // Answers, Refused and NotLookedAt all reach libdbus. For Refused, libdbus finds the refusal
    // quickly.
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(probe.Address), name);
    LogFailure(bus, purpose);
    return bus;
}

}  // namespace

std::string SystemBusAddress()
{
    // An empty variable counts as unset.
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return address.isEmpty() ? std::string(kDefaultSystemBus) : address.toStdString();
}

// Opens the bus's first exchange (the start of its authentication) and waits
// a bounded time for any answer.
SystemBusProbe ProbeSystemBus(const SystemBusProbeLimits& limits)
{
    using Result = SystemBusProbe::Result;
    // Stays NotLookedAt when the address has no Unix socket to look at.
    SystemBusProbe probe{limits.Address, Result::NotLookedAt};
    socklen_t length = 0;
    const std::optional<sockaddr_un> where = UnixSocketOf(probe.Address, length);
    if (!where) return probe;
    const std::function<bool()> stopping = [&limits] {
        return (limits.EndsAtStopSignal && svc::StopSignalArrived()) ||
               (limits.Cancel != nullptr && limits.Cancel->load());
    };
    // One deadline covers both the retries of a full queue and the wait for the answer.
    const auto deadline = std::chrono::steady_clock::now() + limits.AnswerLimit;
    int fd = -1;
    if (const auto failed = ConnectSocket(*where, length, deadline, stopping, fd)) {
        probe.Outcome = *failed;
        return probe;
    }
    char hexUid[32] = {};
    const std::string uid = std::to_string(::geteuid());
    // The EXTERNAL mechanism expects the effective uid's decimal digits, each written as two hex
    // digits of its ASCII code. For example, uid 1000 becomes "31303030". The 32-byte buffer holds
    // at most 15 digits plus the NUL.
    for (std::size_t i = 0; i < uid.size() && 2 * i + 2 < sizeof hexUid; ++i) {
        std::snprintf(hexUid + 2 * i, 3, "%02x", static_cast<unsigned>(uid[i]));
    }
    // D-Bus requires a single NUL byte before the first authentication command.
    const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\n";
    bool sent = false;
    // Silent is what remains when the loop ends by reaching the deadline.
    probe.Outcome = Result::Silent;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (stopping()) {
            probe.Outcome = Result::Stopped;
            break;
        }
        if (now >= deadline) break;
        // Waits first until the socket is writable, which means the connect has completed, and
        // then for data to read.
        pollfd watch{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The wait is capped by the tenth-of-a-second check. The +1 keeps a remainder truncated to
        // 0 ms from becoming a zero timeout that spins.
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, kSignalCheck).count()) + 1);
        // EINTR, as a stop signal may cause, counts as no event, and the loop checks stopping()
        // again.
        if (ready < 0 && errno != EINTR) {
            probe.Outcome = Result::Refused;
            break;
        }
        if (ready <= 0) continue;
        // An error or hangup with no data to read is a refusal. Data arriving alongside a hangup
        // still counts as an answer.
        if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (watch.revents & POLLIN) == 0) {
            probe.Outcome = Result::Refused;
            break;
        }
        if (!sent) {
            // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A short send counts
            // as a failure.
            sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
            if (!sent) {
                probe.Outcome = Result::Refused;
                break;
            }
            continue;
        }
        // Any readable data counts as an answer. Nothing is read, so its content is not checked.
        probe.Outcome = Result::Answers;
        break;
    }
    ::close(fd);
    return probe;
}

// name_ is declared before bus_, so it is initialized first and Connect can use it.
SystemBusConnection::SystemBusConnection(const char* purpose, const SystemBusProbe& probe)
    : name_(NextConnectionName()), bus_(Connect(name_, purpose, probe))
{
}

SystemBusConnection::~SystemBusConnection()
{
    QDBusConnection::disconnectFromBus(name_);
}

SystemBusLook::~SystemBusLook()
{
    // Setting cancel_ before joining makes a running probe end as Stopped within a tenth of a
    // second.
    cancel_ = true;
    Join();
}

void SystemBusLook::Join()
{
    if (thread_.joinable()) thread_.join();
}

void SystemBusLook::Start(QObject* context, SystemBusProbeLimits limits,
                          std::function<void(const SystemBusProbe&)> looked)
{
    // An earlier look has posted its outcome already (its last step).
    Join();
    // cancel_ is never reset, so it only ever ends looks from the destructor.
    limits.Cancel = &cancel_;
    thread_ = std::thread([this, context, limits, looked = std::move(looked)] {
        const SystemBusProbe probe = ProbeSystemBus(limits);
        // Dropped with `context` should it go first (this waits for the thread).
        QMetaObject::invokeMethod(
            context,
            [this, probe, looked] {
                // The probe thread's last step was posting this call, so the join returns at once
                // and frees thread_ for the next Start before `looked` runs on the context's
                // thread.
                Join();
                looked(probe);
            },
            Qt::QueuedConnection);
    });
}
