// SIGTERM, SIGINT and SIGHUP as the programs' stop control (SIGHUP: the
// terminal of a run by hand was closed). The signals are blocked in every
// thread and read through a signalfd, so no work is ever done in a signal
// handler. SIGPIPE is ignored: a write to a closed stream (standard error
// read by nobody) fails instead of ending the program.
//
// The service reads them on its main loop (StopSignalWatcher). The desktop
// window cannot: its main thread may hang inside the display's library (an
// X server that stopped answering), so a thread of its own reads them
// (StopSignalThread) and ends the program itself when the loop does not
// take a signal in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;
class QSocketNotifier;

namespace svc {

// Call first in main, before any thread exists (threads inherit the mask).
// A stop signal that arrives before the watcher exists stays pending and is
// read by the watcher once it runs. Also ignores SIGPIPE. False when the mask
// cannot be set.
bool BlockStopSignals();

// True when a stop signal waits to be read, or a StopSignalThread has read
// one: a bounded wait on the main thread (for the bus) ends early then.
bool StopSignalArrived();

// Lives on the main thread while the event loop runs; calls onStop with the
// signal number from the loop for each stop signal.
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void(int signal)> onStop);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    bool IsActive() const { return fd_ >= 0; }

private:
    void ReadSignals();

    std::function<void(int)> onStop_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Reads the stop signals on a thread of its own from construction on. Each
// is handed to the main loop (see HandToLoop), which then runs the program's
// close. When the loop has not taken it within `loopLimit` (no loop yet, or
// one that hangs), or stops answering within `loopLimit` while it closes,
// or the program has not ended within `endLimit` of the loop's hand-off
// (StopHandingToLoop), `withoutLoop` runs on this thread with the signal
// number: it must end the process (_exit), as nothing else will. Make it
// right after BlockStopSignals, and let it go last.
class StopSignalThread {
public:
    StopSignalThread(std::chrono::milliseconds loopLimit, std::chrono::milliseconds endLimit,
                     std::function<void(int signal)> withoutLoop);
    ~StopSignalThread();
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

    bool IsActive() const { return signalFd_ >= 0; }

    // From the main thread: from now on signals go to `onStop`, called from
    // the loop in `context`'s thread. A signal read before, still within
    // its limit, goes there too.
    void HandToLoop(QObject* context, std::function<void(int signal)> onStop);
    // From the main thread, before `context` goes: no more signals to the
    // loop; what is left of the program's end runs without it.
    void StopHandingToLoop();

private:
    enum class LoopAnswer { Taken, HandedOff, None };

    void Run();
    void Deliver(int signal);
    // Posts to the loop (a signal, or none: a look whether it still runs)
    // and waits at most loopLimit_ for it to be taken.
    LoopAnswer Post(std::unique_lock<std::mutex>& lock, int signal);

    std::chrono::milliseconds loopLimit_;
    std::chrono::milliseconds endLimit_;
    std::function<void(int)> withoutLoop_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    QObject* context_ = nullptr;
    std::function<void(int)> onStop_;
    std::uint64_t posted_ = 0;  // posts to the loop so far
    std::uint64_t taken_ = 0;   // the number of the last post the loop took
    bool handedOff_ = false;
    bool ending_ = false;
    std::thread reader_;
};

}  // namespace svc
