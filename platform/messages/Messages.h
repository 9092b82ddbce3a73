// Hidden message windows: the way work crosses from worker threads to the
// main thread. A window is a handle (never reused) with a handler; a message
// posted to it from any thread is delivered in posting order on the main
// thread, the one running the Qt event loop (QCoreApplication or
// QApplication). Messages to a released window are dropped, also those
// already queued. A window may be released from inside its own handler, and
// from any thread; a second release does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

using WindowHandle = std::uint64_t;
inline constexpr WindowHandle NullWindow = 0;

using WPARAM = std::intptr_t;
using LPARAM = std::intptr_t;

// Base of the application's own window messages.
inline constexpr unsigned WM_APP = 0x8000;
// Link thread to its link (wParam 0 done / -1 failed, lParam status class),
// and link to its owner (wParam result code, lParam the link's id as hex).
inline constexpr unsigned WM_COMM_RESULT = WM_APP + 600;
// Port thread to its port controller: 1 logins waiting, 2 frame written,
// 3 results waiting.
inline constexpr unsigned WM_SERIAL_NOTIFY = WM_APP + 700;
// Service control handler to the service's engine owner: 1 device arrived,
// 2 device removed.
inline constexpr unsigned WM_SERVICE_DEVICE = WM_APP + 800;

struct WindowMessage {
    unsigned Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
};

// Runs on the main thread, one message at a time. An exception leaving it is
// caught and logged; it never reaches the event loop.
using WindowProcedure = std::function<void(const WindowMessage&)>;

// Makes a window whose messages go to `procedure`. Call on the main thread
// (from another thread the window still delivers on the main thread once a
// QCoreApplication exists). Never returns NullWindow.
WindowHandle AllocateHWnd(WindowProcedure procedure);

// Releases the window: no message for it is delivered from now on (a handler
// already running finishes). NullWindow, an unknown or already released
// handle: nothing happens.
void DeallocateHWnd(WindowHandle window);

// Queues a message for the window; returns false (and queues nothing) when the
// window is unknown or released. Safe from any thread.
bool PostMessage(WindowHandle window, unsigned msg, WPARAM wParam, LPARAM lParam);

// Asks the main thread's event loop to end (QCoreApplication::quit on the
// main thread). Safe from any thread; ordered with the window posts.
void QuitMainLoop();

// True while the window exists (allocated and not released).
bool IsWindow(WindowHandle window);

// For tests and front ends: runs the main thread's event loop until
// `condition` returns true or `timeout` has passed; returns the condition's
// last value. The condition is checked at least every few milliseconds, so it
// may watch state set by other threads. Needs a QCoreApplication.
bool ProcessMessagesUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// The same until a point in time (one already past checks the condition once).
bool ProcessMessagesUntil(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline);

// Runs the event loop for `duration`, delivering whatever arrives.
void ProcessMessagesFor(std::chrono::milliseconds duration);

// Calls `tick` on the main thread every `period` while it lives, from the
// main thread's event loop (an exception leaving the tick is caught and
// logged). Made and deleted on the main thread; without a QCoreApplication
// it never ticks.
class RepeatingTick {
public:
    RepeatingTick(std::chrono::milliseconds period, std::function<void()> tick);
    ~RepeatingTick();
    // Pauses the ticks (also from inside a tick), and starts them again.
    void Pause();
    void Resume();
    RepeatingTick(const RepeatingTick&) = delete;
    RepeatingTick& operator=(const RepeatingTick&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
