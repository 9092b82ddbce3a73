// LineTrickle: a chunk is written only when the pseudo-terminal has room for
// it, so that a port that reads nothing only makes the line skip chunks and
// a stop is never held up.
#include "tests/support/serial/LineTrickle.h"

#include <poll.h>
#include <unistd.h>

#include <utility>

LineTrickle::LineTrickle(int masterFd, std::string chunk, std::chrono::milliseconds period) {
    thread_ = std::thread([this, masterFd, chunk = std::move(chunk), period] {
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            pollfd room{masterFd, POLLOUT, 0};
            if (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0 &&
                ::write(masterFd, chunk.data(), chunk.size()) > 0) {
                ++written_;
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

LineTrickle::~LineTrickle() { Stop(); }

void LineTrickle::Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}
