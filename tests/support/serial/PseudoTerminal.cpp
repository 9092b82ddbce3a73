// Pseudo-terminal fixture: the master side plays the machine.
#include "tests/support/serial/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the slave's input queue.
constexpr milliseconds QUEUE_POLL_STEP{2};

// Whole milliseconds left until `end`, clamped at zero so that poll never gets a negative timeout,
// which would mean waiting without limit; an `end` 3 ms in the past gives 0, so poll only checks
// and returns.
int MsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// On failure both descriptors become -1 and slavePath_ stays empty, so the other methods find no
// descriptor to use.
PseudoTerminal::PseudoTerminal() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
        master_ = slave_ = -1;
        return;
    }
    slavePath_ = name;
    // No echo and no translation before the port under test sets its own mode.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

// Output is resumed before the slave closes, in case StopPortOutput left it stopped; the master
// closes last.
PseudoTerminal::~PseudoTerminal() {
    if (slave_ >= 0) {
        ::tcflow(slave_, TCOON);
        ::close(slave_);
    }
    HangUp();
}

// The master is non-blocking, so a full queue gives EAGAIN; the loop then waits for room, with one
// 10 s deadline over the whole send. A poll that times out gives false with part of the bytes
// sent.
bool PseudoTerminal::Send(std::string_view bytes) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    std::size_t sent = 0;
    while (sent < bytes.size() && master_ >= 0) {
        const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd watch{master_, POLLOUT, 0};
        if (::poll(&watch, 1, MsLeft(end)) == 0) {
            return false;
        }
    }
    return sent == bytes.size();
}

// Returns after the first read that brings bytes, at most 512 of them, so callers loop; a read of
// zero or a real error ends it with false.
bool PseudoTerminal::Pull(milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (master_ >= 0) {
        pollfd watch{master_, POLLIN, 0};
        if (::poll(&watch, 1, MsLeft(end)) <= 0) {
            return false;
        }
        char chunk[512];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n > 0) {
            received_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        return false;
    }
    return false;
}

// Bytes beyond `count` stay in received_ for the next call: with count 4 and "ABCDEF" read at
// once, this returns "ABCD" and keeps "EF".
std::string PseudoTerminal::Receive(std::size_t count, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (received_.size() < count && Pull(milliseconds(MsLeft(end)))) {
    }
    const std::size_t take = received_.size() < count ? received_.size() : count;
    std::string out = received_.substr(0, take);
    received_.erase(0, take);
    return out;
}

// With "OK\rNEXT" buffered this returns "OK\r" at once and keeps "NEXT" for later.
std::string PseudoTerminal::ReceiveLine(milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::size_t cr = received_.find('\r');
    while (cr == std::string::npos && Pull(milliseconds(MsLeft(end)))) {
        cr = received_.find('\r');
    }
    const std::size_t take = cr == std::string::npos ? received_.size() : cr + 1;
    std::string out = received_.substr(0, take);
    received_.erase(0, take);
    return out;
}

// Each Pull gets a fresh `quiet` window, so this ends only after a full quiet spell; earlier
// leftovers come out too.
std::string PseudoTerminal::ReceiveAll(milliseconds quiet) {
    while (Pull(quiet)) {
    }
    std::string out;
    out.swap(received_);
    return out;
}

// Checked at least once even with a zero limit; only an exact match counts, so more than `count`
// bytes waiting never succeeds.
bool PseudoTerminal::WaitInputQueued(std::size_t count, milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        int waiting = 0;
        if (slave_ >= 0 && ::ioctl(slave_, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) == count) {
            return true;
        }
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(QUEUE_POLL_STEP);
    }
}

void PseudoTerminal::StopPortOutput() { ::tcflow(slave_, TCOOFF); }

void PseudoTerminal::ResumePortOutput() { ::tcflow(slave_, TCOON); }

termios PseudoTerminal::PortSettings() const {
    termios settings{};
    ::tcgetattr(slave_, &settings);
    return settings;
}

// Setting -1 makes a second call, and the destructor after a HangUp, do nothing; Send and Pull
// then stop at once.
void PseudoTerminal::HangUp() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}
