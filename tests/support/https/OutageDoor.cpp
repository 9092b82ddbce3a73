// The door in front of the test server (see the header).
#include "tests/support/https/OutageDoor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

constexpr int kPollMs = 50;

// Opens a fresh loopback connection to the test server for one relayed client; it returns -1 when
// the socket cannot be made or the connect fails, and closes the socket in the latter case.
int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

OutageDoor::OutageDoor(int serverPort) : serverPort_(serverPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back into
    // address, so port_ holds the chosen one.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("OutageDoor: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

// The order matters. Setting stopping_ and joining the acceptor first means no relay thread is
// added while relays_ is walked. Shut then cuts every relayed socket, so each relay's read ends at
// once. A relay not yet listed in relayed_ leaves its loop within one poll period.
OutageDoor::~OutageDoor() {
    stopping_ = true;
    acceptor_.join();
    Shut();
    for (std::thread& relay : relays_) {
        relay.join();
    }
    ::close(listenFd_);
}

std::string OutageDoor::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void OutageDoor::Shut() {
    // shut_ is set before the sockets are cut, so a connection accepted meanwhile is closed rather
    // than relayed.
    shut_ = true;
    std::scoped_lock lock(mutex_);
    for (const int fd : relayed_) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void OutageDoor::Open() { shut_ = false; }

void OutageDoor::Accept() {
    while (!stopping_) {
        pollfd listening{listenFd_, POLLIN, 0};
        // The bounded poll lets the loop see stopping_ within kPollMs.
        if (::poll(&listening, 1, kPollMs) <= 0) {
            continue;
        }
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // While shut, the connection is accepted and closed at once, so the client connects and
        // then reads end of stream.
        if (shut_) {
            ::close(client);
            continue;
        }
        std::scoped_lock lock(mutex_);
        // Each client gets its own relay thread, which stays in relays_ until the destructor joins
        // it.
        relays_.emplace_back([this, client] { Relay(client); });
    }
}

void OutageDoor::Relay(int client) {
    // The server connection is made on the relay thread, so a slow connect does not hold up the
    // acceptor.
    const int server = ConnectTo(serverPort_);
    if (server < 0) {
        ::close(client);
        return;
    }
    {
        std::scoped_lock lock(mutex_);
        relayed_.push_back(client);
        relayed_.push_back(server);
    }
    std::array<char, 16384> buffer{};
    bool open = true;
    while (open && !stopping_) {
        std::array<pollfd, 2> ends{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        if (::poll(ends.data(), ends.size(), kPollMs) <= 0) {
            continue;
        }
        // Index 0 is the client end, copied to the server, and index 1 the reverse. A read of 0
        // (end of stream, as after shutdown), a read error or a short send ends the relay for both
        // ends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        for (std::size_t i = 0; i < ends.size() && open; ++i) {
            if (ends[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
            const int to = i == 0 ? server : client;
            open = got > 0 && ::send(to, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
    }
    {
        // Both ends leave relayed_ under the lock before they are closed, so Shut never shuts down
        // a descriptor number the process may already have reused.
        std::scoped_lock lock(mutex_);
        std::erase(relayed_, client);
        std::erase(relayed_, server);
    }
    ::close(client);
    ::close(server);
}
