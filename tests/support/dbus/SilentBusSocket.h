// A stalled bus daemon as a client sees it: a Unix socket that listens, so
// connecting succeeds, but never accepts or answers. Its address goes in
// $DBUS_SYSTEM_BUS_ADDRESS like a real bus's. With Queue::Full its queue of
// connections waiting to be accepted is full from the start (one place,
// taken by a connection of its own): a non-blocking connect then fails with
// EAGAIN, and a blocking one waits until the socket closes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

class SilentBusSocket {
public:
    enum class Queue { Free, Full };

    explicit SilentBusSocket(const std::filesystem::path& folder, Queue queue = Queue::Free)
        : path_(folder / "silent_bus_socket") {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, path_.c_str(), sizeof where.sun_path - 1);
        const int backlog = queue == Queue::Full ? 0 : 16;
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
                     ::listen(fd_, backlog) == 0;
        if (listening_ && queue == Queue::Full) {
            waiting_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            listening_ = waiting_ >= 0 && ::connect(waiting_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
            // The queue is full once one more is refused.
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            listening_ = listening_ && probe >= 0 &&
                         ::connect(probe, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 &&
                         errno == EAGAIN;
            if (probe >= 0) ::close(probe);
        }
    }
    ~SilentBusSocket() {
        if (waiting_ >= 0) ::close(waiting_);
        if (fd_ >= 0) ::close(fd_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    SilentBusSocket(const SilentBusSocket&) = delete;
    SilentBusSocket& operator=(const SilentBusSocket&) = delete;

    bool Listening() const { return listening_; }
    std::string Address() const { return "unix:path=" + path_.string(); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    int waiting_ = -1;
    bool listening_ = false;
};
