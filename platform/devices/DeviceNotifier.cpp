// Device change notifications: one thread polls the change source and a wake
// descriptor, holds each change for the settle delay, then hands it on.
#include "platform/devices/DeviceNotifier.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "platform/log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Start uses this name to filter the udev monitor, so only tty devices reach ReadUdev.
constexpr const char* UDEV_SUBSYSTEM = "tty";
constexpr const char* UDEV_ACTION_ADD = "add";
constexpr const char* UDEV_ACTION_REMOVE = "remove";
// Moves count along with creates and deletes, so an entry renamed into the watched folder is an
// arrival and one renamed out of it is a removal.
constexpr uint32_t WATCH_ARRIVALS = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t WATCH_REMOVALS = IN_DELETE | IN_MOVED_FROM;
// Room for a good batch of inotify records (each is a header and a name).
constexpr std::size_t INOTIFY_BUFFER = 16 * 1024;

// Due is the time the change was seen plus the settle delay. Queue always stamps now plus the same
// delay, so the deque stays ordered by Due. Run relies on that and looks only at the front.
struct PendingChange {
    Clock::time_point Due;
    DeviceChange Change;
    std::string PortName;
};

}  // namespace

// Start fills the worker, and the thread then works on it through a raw pointer. Pending is
// touched only by that thread, so it needs no lock.
struct DeviceNotifier::Worker {
    Callback Deliver;
    std::chrono::milliseconds SettleDelay{};
    int WakeFd = -1;
    int InotifyFd = -1;
    udev* Udev = nullptr;
    udev_monitor* Monitor = nullptr;
    std::deque<PendingChange> Pending;  // the thread's own
    std::thread Thread;

    // This frees whatever Start managed to open. It runs after the thread is joined in Stop, or
    // when Start gives up part way and the unique_ptr drops the worker.
    ~Worker() {
        if (Monitor != nullptr) {
            udev_monitor_unref(Monitor);
        }
        if (Udev != nullptr) {
            udev_unref(Udev);
        }
        if (InotifyFd >= 0) {
            ::close(InotifyFd);
        }
        if (WakeFd >= 0) {
            ::close(WakeFd);
        }
    }

    // Start opens exactly one source: inotify when a watch folder is set, otherwise the udev
    // monitor.
    int SourceFd() const { return InotifyFd >= 0 ? InotifyFd : udev_monitor_get_fd(Monitor); }

    void Queue(DeviceChange change, std::string name) {
        Pending.push_back(PendingChange{Clock::now() + SettleDelay, change, std::move(name)});
    }

    // False when the source has failed for good.
    bool ReadInotify() {
        // The alignment makes the casts of buffer positions to inotify_event line up for the first
        // record.
        alignas(inotify_event) char buffer[INOTIFY_BUFFER];
        // The descriptor is non-blocking, so reading repeats until EAGAIN drains every queued
        // record. True keeps the source in the poll set.
        for (;;) {
            const ssize_t got = ::read(InotifyFd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return true;
                }
                LogError(std::string("device notifications: inotify read failed: ") + std::strerror(errno));
                return false;
            }
            if (got == 0) {
                return true;
            }
            // A record is parsed only while a whole header fits. `at` then skips the header plus
            // len name bytes; for example, a 16-byte header with len 16 puts the next record 32
            // bytes on.
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    // Changes were lost: have the owner look at everything.
                    LogWarning("device notifications: changes lost, asking for a full rescan");
                    // An empty name is the header's full-rescan signal, one removal followed by
                    // one arrival.
                    Queue(DEVICE_REMOVED, {});
                    Queue(DEVICE_ARRIVED, {});
                    continue;
                }
                // After any of these the watch is gone. Returning false makes Run stop polling the
                // source, while pending changes are still handed on.
                if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                    LogError("device notifications: the watched folder went away");
                    return false;
                }
                // Records without a name concern the folder itself and name no device.
                if (event->len == 0) {
                    continue;
                }
                const std::string name(event->name);
                if (name.empty() || name.front() == '.') {
                    continue;  // temporary files, not devices
                }
                if ((event->mask & WATCH_ARRIVALS) != 0) {
                    Queue(DEVICE_ARRIVED, name);
                } else if ((event->mask & WATCH_REMOVALS) != 0) {
                    Queue(DEVICE_REMOVED, name);
                }
            }
        }
    }

    // Receiving repeats until the monitor has nothing queued. Actions other than add and remove
    // are dropped, and every device is unreferenced.
    void ReadUdev() {
        while (udev_device* device = udev_monitor_receive_device(Monitor)) {
            const char* action = udev_device_get_action(device);
            const char* name = udev_device_get_sysname(device);
            if (action != nullptr && name != nullptr) {
                if (std::strcmp(action, UDEV_ACTION_ADD) == 0) {
                    Queue(DEVICE_ARRIVED, name);
                } else if (std::strcmp(action, UDEV_ACTION_REMOVE) == 0) {
                    Queue(DEVICE_REMOVED, name);
                }
            }
            udev_device_unref(device);
        }
    }

    void Run() {
        bool sourceAlive = true;
        for (;;) {
            // With nothing pending, poll waits without limit. Otherwise it waits the milliseconds
            // left until the front is due, plus one, because the cast truncates: 499.6 ms left
            // gives 499, then 500, so the wake-up is not just before Due.
            int timeout = -1;
            if (!Pending.empty()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Pending.front().Due - Clock::now()).count();
                timeout = left <= 0 ? 0 : static_cast<int>(left) + 1;
            }
            // A descriptor of -1 is ignored by poll, so after a source failure the thread still
            // answers Stop and delivers what is pending.
            pollfd watch[2] = {{WakeFd, POLLIN, 0}, {sourceAlive ? SourceFd() : -1, POLLIN, 0}};
            const int ready = ::poll(watch, 2, timeout);
            // On EINTR, ready is negative, every revents check is skipped, and only the
            // due-delivery loop runs.
            if (ready < 0 && errno != EINTR) {
                LogError(std::string("device notifications: poll failed: ") + std::strerror(errno));
                return;
            }
            // Stop takes precedence, and changes still pending are dropped.
            if (ready > 0 && (watch[0].revents & POLLIN) != 0) {
                return;  // Stop
            }
            if (ready > 0 && (watch[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                LogError("device notifications: the change source failed");
                sourceAlive = false;
            } else if (ready > 0 && watch[1].revents != 0) {
                if (InotifyFd >= 0) {
                    sourceAlive = ReadInotify();
                } else {
                    ReadUdev();
                }
            }
            const auto now = Clock::now();
            // Each change is moved out and popped before its handler runs, so a handler that
            // throws is not called again for the same change.
            while (!Pending.empty() && Pending.front().Due <= now) {
                const PendingChange change = std::move(Pending.front());
                Pending.pop_front();
                // Exceptions derived from std::exception are logged, and the loop goes on with the
                // next due change.
                try {
                    Deliver(change.Change, change.PortName);
                } catch (const std::exception& ex) {
                    LogError(std::string("device notifications: handler failed: ") + ex.what());
                }
            }
        }
    }
};

DeviceNotifierOptions DeviceNotifierOptionsFromEnvironment() {
    DeviceNotifierOptions options;
    // An empty value counts as unset and leaves the udev monitor in use.
    if (const char* folder = std::getenv("KELVO_DEV_ROOT"); folder != nullptr && *folder != '\0') {
        options.WatchFolder = folder;
    }
    return options;
}

DeviceNotifier::DeviceNotifier(Callback callback, DeviceNotifierOptions options)
    : callback_(std::move(callback)), options_(std::move(options)) {}

DeviceNotifier::DeviceNotifier(WindowHandle window, unsigned message, DeviceNotifierOptions options)
    : DeviceNotifier(
          [window, message](DeviceChange change, const std::string&) {
              // The port name is not passed on, so the window receives the rescan pair as a plain
              // removal and arrival.
              PostMessage(window, message, static_cast<WPARAM>(change), 0);
          },
          std::move(options)) {}

DeviceNotifier::~DeviceNotifier() { Stop(); }

bool DeviceNotifier::Running() const { return worker_ != nullptr; }

bool DeviceNotifier::Start() {
    if (worker_ != nullptr) {
        return true;
    }
    // On each early return below, the half-built worker is destroyed and its destructor closes
    // what was already opened.
    auto worker = std::make_unique<Worker>();
    worker->Deliver = callback_;
    worker->SettleDelay = options_.SettleDelay;
    // Stop writes to this descriptor to end Run's poll.
    worker->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (worker->WakeFd < 0) {
        LogError(std::string("device notifications: eventfd failed: ") + std::strerror(errno));
        return false;
    }
    if (!options_.WatchFolder.empty()) {
        worker->InotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (worker->InotifyFd < 0 ||
            ::inotify_add_watch(worker->InotifyFd, options_.WatchFolder.c_str(),
                                WATCH_ARRIVALS | WATCH_REMOVALS | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
            LogError("device notifications: cannot watch " + options_.WatchFolder + ": " + std::strerror(errno));
            return false;
        }
    } else {
        worker->Udev = udev_new();
        worker->Monitor = worker->Udev != nullptr ? udev_monitor_new_from_netlink(worker->Udev, "udev") : nullptr;
        if (worker->Monitor == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(worker->Monitor, UDEV_SUBSYSTEM, nullptr) < 0 ||
            udev_monitor_enable_receiving(worker->Monitor) < 0) {
            LogError("device notifications: cannot open the udev monitor");
            return false;
        }
    }
    // The thread captures the raw pointer because the unique_ptr moves into worker_ afterwards.
    // That move keeps the Worker at the same address.
    Worker* raw = worker.get();
    worker->Thread = std::thread([raw] { raw->Run(); });
    worker_ = std::move(worker);
    return true;
}

void DeviceNotifier::Stop() {
    if (worker_ == nullptr) {
        return;
    }
    const uint64_t one = 1;
    // Writing the 8-byte counter makes the eventfd readable, and Run returns on its next poll.
    if (::write(worker_->WakeFd, &one, sizeof one) < 0) {
        LogError(std::string("device notifications: cannot wake the thread: ") + std::strerror(errno));
    }
    // Joining before reset keeps the Worker alive for as long as the thread can use it.
    if (worker_->Thread.joinable()) {
        worker_->Thread.join();
    }
    worker_.reset();
}
