// Power events for a desktop program: logind's PrepareForSleep(bool) signal
// (org.freedesktop.login1) on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when
// set), handed to a callback on the thread that made the PowerEvents (the
// main thread, running a Qt event loop): true before the system suspends,
// false after it resumed. Without a bus there are no events and one log line.
// The bus is looked at off that thread (a silent bus takes seconds, see
// SystemBus.h) and listened to once it answered: the thread's loop never
// waits for it. Make and destroy it on that thread; a QCoreApplication must
// exist.
#pragma once

#include <functional>
#include <memory>

class PowerEvents {
public:
    using Callback = std::function<void(bool goingToSleep)>;

    // Looks at the bus and, once it answered, listens.
    explicit PowerEvents(Callback callback);
    ~PowerEvents();
    PowerEvents(const PowerEvents&) = delete;
    PowerEvents& operator=(const PowerEvents&) = delete;

    // True once the bus has been looked at (and connected to when it answered).
    bool Looked() const;
    // True when listening (the bus was reached).
    bool Listening() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
