// Power events for a desktop program: logind's PrepareForSleep(bool) signal
// (org.freedesktop.login1) on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when
// set), handed to a callback on the thread that made the PowerEvents (the
// main thread, running a Qt event loop): true before the system suspends,
// false after it resumed. Without a bus there are no events and one log line.
// Make and destroy it on that thread; a QCoreApplication must exist.
#pragma once

#include <functional>
#include <memory>

class PowerEvents {
public:
    using Callback = std::function<void(bool goingToSleep)>;

    // Connects and listens from here on.
    explicit PowerEvents(Callback callback);
    ~PowerEvents();
    PowerEvents(const PowerEvents&) = delete;
    PowerEvents& operator=(const PowerEvents&) = delete;

    // True when listening (the bus was reached).
    bool Listening() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
