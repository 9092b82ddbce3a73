// Arrival and removal of serial devices, told to the main loop.
//
// The source is a udev monitor on the "tty" subsystem; when a watch folder is
// given (tests: $KELVO_DEV_ROOT) it is inotify on that folder instead, where a
// created entry is an arrival and a deleted one a removal. Each change is
// handed on a short settle delay after it was seen, so that the device file
// and its sysfs entry are in place (or gone) when the owner rescans.
//
// The notifier runs one thread of its own. The window form posts the message
// to a hidden message window (delivered on the main thread); the callback
// form calls the callback on the notifier's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/messages/Messages.h"

// wParam of the posted message, as the device-change handlers expect it.
enum DeviceChange : int {
    DEVICE_ARRIVED = 1,
    DEVICE_REMOVED = 2,
};

struct DeviceNotifierOptions {
    // Folder to watch with inotify; empty: the udev monitor.
    std::string WatchFolder;
    // Wait between seeing a change and handing it on.
    std::chrono::milliseconds SettleDelay{500};
};

// WatchFolder = $KELVO_DEV_ROOT when that is set, else the udev monitor.
DeviceNotifierOptions DeviceNotifierOptionsFromEnvironment();

class DeviceNotifier {
public:
    // Port name ("ttyUSB0"); "" when events were lost and the owner should
    // rescan everything (such a loss gives one removal and one arrival).
    using Callback = std::function<void(DeviceChange change, const std::string& portName)>;

    // Calls `callback` on the notifier's own thread. It must not block for long.
    DeviceNotifier(Callback callback, DeviceNotifierOptions options);
    // Posts `message` with wParam DEVICE_ARRIVED or DEVICE_REMOVED and lParam 0
    // to `window`. A window released in the meantime simply gets nothing.
    DeviceNotifier(WindowHandle window, unsigned message, DeviceNotifierOptions options);
    DeviceNotifier(const DeviceNotifier&) = delete;
    DeviceNotifier& operator=(const DeviceNotifier&) = delete;
    ~DeviceNotifier();  // Stop

    // Opens the source and starts the thread. False (logged) when the source
    // cannot be opened; a second Start while running returns true.
    bool Start();
    // Ends the thread and waits for it; changes not yet handed on are dropped.
    // Safe to call twice. Not to be called from the callback.
    void Stop();
    bool Running() const;

private:
    struct Worker;
    Callback callback_;
    DeviceNotifierOptions options_;
    std::unique_ptr<Worker> worker_;
};
