// A stalled bus daemon as a client sees it: a Unix socket that listens, so
// connecting succeeds, but never accepts or answers. Its address goes in
// $DBUS_SYSTEM_BUS_ADDRESS like a real bus's.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

class SilentBusSocket {
public:
    explicit SilentBusSocket(const std::filesystem::path& folder) : path_(folder / "silent_bus_socket") {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, path_.c_str(), sizeof where.sun_path - 1);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
                     ::listen(fd_, 16) == 0;
    }
    ~SilentBusSocket() {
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
    bool listening_ = false;
};
