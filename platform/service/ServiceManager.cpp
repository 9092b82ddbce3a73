// The dispatcher, handler registration, status reports (sd_notify) and
// device-event registration of the service framework on Linux.
#include "platform/service/ServiceManager.h"

#include <systemd/sd-daemon.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace svc {
namespace {

// Per thread, so each caller of GetLastServiceError sees only its own thread's failures.
thread_local int lastError = 0;

void SetLastError(int code) { lastError = code; }

// One queued control; the device record counts only when hasDevice is set.
struct QueuedControl {
    std::uint32_t control = 0;
    std::uint32_t eventType = 0;
    bool hasDevice = false;
    DeviceBroadcast device;
};

enum class DispatcherState { NotStarted, Running, Ended };

// The one dispatcher of the process.
struct Dispatcher {
    std::mutex mutex;
    std::condition_variable changed;
    // Running makes a second start fail; Ended lets the dispatcher start again.
    DispatcherState state = DispatcherState::NotStarted;
    std::vector<std::wstring> names;
    std::deque<QueuedControl> queue;
    HandlerEx handler;
    // 0 until a handler registers; lastHandle only grows, so a handle from an earlier run never
    // matches again.
    StatusHandle handle = 0;
    StatusHandle lastHandle = 0;
    bool mainDone = false;
    // Gates PostServiceDeviceEvent; cleared at each start and end of the dispatcher.
    bool deviceEventsWanted = false;
    // Never cleared, so the watch starter is called at most once per process after it succeeds.
    bool deviceWatchStarted = false;
    DeviceWatchStarter deviceWatchStarter;
};

Dispatcher& TheDispatcher() {
    static Dispatcher dispatcher;
    return dispatcher;
}

std::mutex& ObserverMutex() {
    static std::mutex mutex;
    return mutex;
}

ServiceStatusObserver& Observer() {
    static ServiceStatusObserver observer;
    return observer;
}

bool SameAsciiIgnoringCase(const std::string& a, const std::string& b) { return EqualsIgnoreCaseAscii(a, b); }

}  // namespace

int GetLastServiceError() { return lastError; }

std::string SysErrorMessage(int code) {
    char buffer[256];
    // GNU strerror_r gives back a pointer, which may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // GNU strerror_r returns a pointer that may point at a static text rather than the buffer.
    return text != nullptr ? std::string(text) : std::string();
}

bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
    Dispatcher& d = TheDispatcher();
    // An empty table or a first entry without a main routine fails with EINVAL.
    if (table.empty() || !table.front().main) {
        SetLastError(EINVAL);
        return false;
    }
    {
        std::scoped_lock lock(d.mutex);
        if (d.state == DispatcherState::Running) {
            SetLastError(EBUSY);
            return false;
        }
        // The queue is left as it is, so controls posted before the start are handled once a
        // handler registers.
        d.state = DispatcherState::Running;
        d.names.clear();
        for (const ServiceTableEntry& entry : table) {
            d.names.push_back(entry.name);
        }
        d.handler = nullptr;
        d.handle = 0;
        d.mainDone = false;
        d.deviceEventsWanted = false;
    }

    // The entry is copied so the thread does not depend on the caller's table.
    const ServiceTableEntry entry = table.front();
    std::thread serviceMain([&d, entry] {
        try {
            entry.main({entry.name});
        } catch (const std::exception& e) {
            LogError(std::string("service main routine failed: ") + e.what());
        } catch (...) {
            LogError("service main routine failed");
        }
        // mainDone is set even after an exception, so the dispatcher loop always ends.
        std::scoped_lock lock(d.mutex);
        d.mainDone = true;
        d.changed.notify_all();
    });

    std::unique_lock lock(d.mutex);
    for (;;) {
        // Controls queued before a handler exists keep waiting; only mainDone or a handler with
        // work wakes the loop.
        d.changed.wait(lock, [&d] { return d.mainDone || (d.handler && !d.queue.empty()); });
        // mainDone is checked first, so controls still queued when the main routine returns are
        // dropped.
        if (d.mainDone) {
            break;  // the service has ended: nothing is left to control
        }
        if (d.handler && !d.queue.empty()) {
            QueuedControl item = std::move(d.queue.front());
            d.queue.pop_front();
            // The handler is copied and the lock released, so the handler may post controls or
            // call SetServiceStatus, which take this mutex, without deadlock.
            HandlerEx handler = d.handler;
            lock.unlock();
            try {
                handler(item.control, item.eventType, item.hasDevice ? &item.device : nullptr);
            } catch (const std::exception& e) {
                LogError(std::string("service control handler failed: ") + e.what());
            } catch (...) {
                LogError("service control handler failed");
            }
            lock.lock();
        }
    }
    d.state = DispatcherState::Ended;
    d.queue.clear();
    d.handler = nullptr;
    // Device events arriving after the end are dropped.
    d.deviceEventsWanted = false;
    lock.unlock();
    // Joined after unlocking; mainDone is already set, so the thread is only finishing.
    serviceMain.join();
    return true;
}

StatusHandle RegisterServiceCtrlHandlerEx(const std::wstring& serviceName, HandlerEx handler) {
    Dispatcher& d = TheDispatcher();
    std::scoped_lock lock(d.mutex);
    bool known = false;
    for (const std::wstring& name : d.names) {
        // Names match ignoring case, against every name in the table.
        known = known || EqualsIgnoreCase(name, serviceName);
    }
    if (d.state != DispatcherState::Running || !known || !handler) {
        SetLastError(ESRCH);
        return 0;
    }
    d.handler = std::move(handler);
    d.handle = ++d.lastHandle;
    // Wakes the dispatcher for controls queued before registration.
    d.changed.notify_all();
    return d.handle;
}

namespace {

std::mutex& ActivityMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& Activity() {
    static std::string text;
    return text;
}

// sd_notify may wait on a full socket; this never does. Only the socket
// forms systemd hands a service (a path, or '@' for an abstract name); any
// other form goes through sd_notify.
void NotifyWithoutWaiting(const std::string& message) {
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr || *address == '\0') {
        return;
    }
    const std::string path = address;
    sockaddr_un target{};
    // A form other than a path or an abstract name, or one too long for sun_path, goes to
    // sd_notify instead.
    if ((path.front() != '/' && path.front() != '@') || path.size() >= sizeof(target.sun_path)) {
        sd_notify(0, message.c_str());
        return;
    }
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path.data(), path.size());
    if (path.front() == '@') {
        // A leading NUL selects the abstract namespace, the name being the bytes after it.
        target.sun_path[0] = '\0';
    }
    // Non-blocking, so a full socket makes sendto fail instead of wait.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    // The length ends at the last path byte with no NUL; for an abstract name this length bounds
    // the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    // A failed report is dropped: the next one carries the text again.
    (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&target), length);
    ::close(fd);
}

}  // namespace

void SetServiceActivity(std::string text) {
    // systemctl shows one line; a longer text is only cut there.
    constexpr std::size_t kLongestActivity = 400;
    // Masking comes before the length check, so the limit counts the masked text.
    text = ControlsMasked(std::move(text));
    if (text.size() > kLongestActivity) {
        std::size_t end = kLongestActivity;
        // UTF-8 continuation bytes look like 10xxxxxx; for a 3-byte character at 399–401,
        // text[400] is one, end steps to 399, and resize drops the whole character.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;  // not inside a character
        }
        text.resize(end);
    }
    {
        std::scoped_lock lock(ActivityMutex());
        // An unchanged text sends nothing, so repeated calls do not flood the socket.
        if (Activity() == text) {
            return;
        }
        Activity() = text;
    }
    // Sent outside the lock so a slow send never blocks other callers.
    NotifyWithoutWaiting("STATUS=" + text);
}

std::string ServiceActivity() {
    std::scoped_lock lock(ActivityMutex());
    return Activity();
}

std::string NotifyTextOfStatus(const ServiceStatus& status) {
    switch (status.dwCurrentState) {
    case SERVICE_START_PENDING: return "STATUS=Starting";
    case SERVICE_RUNNING: {
        const std::string activity = ServiceActivity();
        return "READY=1\nSTATUS=" + (activity.empty() ? std::string("Running") : activity);
    }
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping";
    case SERVICE_STOPPED: return "STATUS=Stopped";
    case SERVICE_PAUSE_PENDING: return "STATUS=Pausing";
    case SERVICE_PAUSED: return "STATUS=Paused";
    case SERVICE_CONTINUE_PENDING: return "STATUS=Continuing";
    default: return "STATUS=Unknown state " + std::to_string(status.dwCurrentState);
    }
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    {
        Dispatcher& d = TheDispatcher();
        std::scoped_lock lock(d.mutex);
        // Handle 0 or one from another registration fails with EINVAL.
        if (handle == 0 || handle != d.handle) {
            SetLastError(EINVAL);
            return false;
        }
    }
    {
        std::scoped_lock lock(ObserverMutex());
        if (Observer()) {
            Observer()(status);
        }
    }
    // Returns 0 without sending anything when NOTIFY_SOCKET is unset.
    const int sent = sd_notify(0, NotifyTextOfStatus(status).c_str());
    if (sent < 0) {
        // sd_notify returns a negative errno on failure.
        SetLastError(-sent);
        return false;
    }
    return true;
}

DeviceNotifyHandle RegisterDeviceNotification(StatusHandle handle, const DeviceFilter& filter) {
    Dispatcher& d = TheDispatcher();
    DeviceWatchStarter starter;
    {
        std::scoped_lock lock(d.mutex);
        if (handle == 0 || handle != d.handle) {
            SetLastError(EINVAL);
            return 0;
        }
        // Only device interfaces of the ports class are served; the class text is compared
        // ASCII-case-insensitively.
        if (filter.deviceType != DBT_DEVTYP_DEVICEINTERFACE ||
            !SameAsciiIgnoringCase(filter.classGuid, GUID_DEVCLASS_PORTS)) {
            SetLastError(EINVAL);
            return 0;
        }
        if (!d.deviceWatchStarter) {
            SetLastError(ENOSYS);
            return 0;
        }
        if (!d.deviceWatchStarted) {
            // The starter is copied and called outside the lock, because its events go through
            // PostServiceDeviceEvent, which takes the same mutex.
            starter = d.deviceWatchStarter;
        }
    }
    if (starter) {
        const bool started = starter([](std::uint32_t eventType, const std::wstring& name) {
            PostServiceDeviceEvent(eventType, name);
        });
        if (!started) {
            // deviceWatchStarted stays false, so a later registration tries the watch again.
            SetLastError(ENODEV);
            return 0;
        }
    }
    std::scoped_lock lock(d.mutex);
    d.deviceWatchStarted = true;
    d.deviceEventsWanted = true;
    return handle;
}

void PostServiceControl(std::uint32_t control) {
    Dispatcher& d = TheDispatcher();
    std::scoped_lock lock(d.mutex);
    // Queued whatever the dispatcher's state; a control posted outside a run waits for the next
    // one.
    d.queue.push_back(QueuedControl{control, 0, false, {}});
    d.changed.notify_all();
}

void PostServiceDeviceEvent(std::uint32_t eventType, const std::wstring& deviceName) {
    Dispatcher& d = TheDispatcher();
    std::scoped_lock lock(d.mutex);
    // Dropped unless a running service has registered for device events.
    if (d.state != DispatcherState::Running || !d.deviceEventsWanted) {
        return;
    }
    QueuedControl item;
    item.control = SERVICE_CONTROL_DEVICEEVENT;
    item.eventType = eventType;
    item.hasDevice = true;
    item.device.deviceType = DBT_DEVTYP_DEVICEINTERFACE;
    item.device.classGuid = Utf8ToWide(GUID_DEVCLASS_PORTS);
    item.device.name = deviceName;
    d.queue.push_back(std::move(item));
    d.changed.notify_all();
}

void SetDeviceWatchStarter(DeviceWatchStarter starter) {
    Dispatcher& d = TheDispatcher();
    std::scoped_lock lock(d.mutex);
    // Must be set before the service registers for device notifications, or that registration
    // fails with ENOSYS.
    d.deviceWatchStarter = std::move(starter);
}

void SetServiceStatusObserver(ServiceStatusObserver observer) {
    std::scoped_lock lock(ObserverMutex());
    Observer() = std::move(observer);
}

}  // namespace svc
