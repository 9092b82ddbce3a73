// SIGTERM and SIGINT as the service's stop control. The signals are blocked
// in every thread and read through a signalfd that the Qt event loop watches,
// so no work is ever done in a signal handler.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace svc {

// Call first in main, before any thread exists (threads inherit the mask).
// A signal that arrives before the watcher exists stays pending and is read
// by the watcher once it runs. False when the mask cannot be set.
bool BlockStopSignals();

// Lives on the main thread while the event loop runs; calls onStop with the
// signal number from the loop for each SIGTERM or SIGINT.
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
