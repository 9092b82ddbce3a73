// SIGTERM, SIGINT and SIGHUP as the service's stop control (SIGHUP: the
// terminal of a run by hand was closed). The signals are blocked in every
// thread and read through a signalfd that the Qt event loop watches, so no
// work is ever done in a signal handler. SIGPIPE is ignored: a write to a
// closed stream (standard error read by nobody) fails instead of ending the
// program.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace svc {

// Call first in main, before any thread exists (threads inherit the mask).
// A stop signal that arrives before the watcher exists stays pending and is
// read by the watcher once it runs. Also ignores SIGPIPE. False when the mask
// cannot be set.
bool BlockStopSignals();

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

}  // namespace svc
