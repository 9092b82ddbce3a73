// A door in front of the local test server that plays a server out of reach:
// while shut, every connection is accepted and closed at once and those
// relayed before are cut (a client gets no answer at all, as when the gym's
// line is down); while open, bytes are relayed both ways unchanged (the TLS
// session is the test server's own). Its address goes into the settings in
// place of the server's.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class OutageDoor {
public:
    // Relays to 127.0.0.1:`serverPort`; open at first.
    explicit OutageDoor(int serverPort);
    ~OutageDoor();
    OutageDoor(const OutageDoor&) = delete;
    OutageDoor& operator=(const OutageDoor&) = delete;

    // "127.0.0.1:<port>".
    std::string Address() const;
    // Out of reach from now on, connections relayed so far included.
    void Shut();
    void Open();
    bool IsShut() const { return shut_.load(); }

private:
    void Accept();
    void Relay(int client);

    const int serverPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> shut_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> relayed_;  // both ends of every relayed connection
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};
