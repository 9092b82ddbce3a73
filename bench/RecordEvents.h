// The records' events in a folder of kept results, seen through inotify on
// a thread of its own, each with when it was seen: a record renamed into
// place (after its sync) or removed.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RecordEvents {
public:
    using Clock = std::chrono::steady_clock;
    struct Event {
        std::string Name;
        bool Renamed = false;  // else removed
        Clock::time_point At;
    };

    // The descriptor is non-blocking, so the read loop in Run ends once the queue is drained; only
    // moves into the folder and removals are watched.
    explicit RecordEvents(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_DELETE);
        reader_ = std::thread([this] { Run(); });
    }
    // stop_ is seen within one 5 ms poll wait, and the join comes before close so the reader never
    // uses a closed descriptor.
    ~RecordEvents() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    RecordEvents(const RecordEvents&) = delete;
    RecordEvents& operator=(const RecordEvents&) = delete;

    // Returns a copy under the lock, so callers can scan it while the reader keeps appending.
    std::vector<Event> Events() const {
        std::scoped_lock lock(mutex_);
        return events_;
    }

private:
    void Run() {
        alignas(inotify_event) char buffer[16 * 1024];
        while (!stop_) {
            pollfd poll{fd_, POLLIN, 0};
            // The short wait lets the loop check stop_ often; a timeout or error just loops again.
            if (::poll(&poll, 1, 5) <= 0) {
                continue;
            }
            // Every event drained in this wake-up gets this one time.
            const auto at = Clock::now();
            for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
                for (char* p = buffer; p < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(p);
                    const std::string name = event->len > 0 ? event->name : "";
                    // ends_with makes the name non-empty before name[0] is read; names starting
                    // with a dot are skipped.
                    if (name.ends_with(".result") && name[0] != '.') {
                        std::scoped_lock lock(mutex_);
                        events_.push_back({name, (event->mask & IN_MOVED_TO) != 0, at});
                    }
                    // len counts the name with its padding, so this lands on the next event's
                    // header.
                    p += sizeof(inotify_event) + event->len;
                }
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::thread reader_;
};
