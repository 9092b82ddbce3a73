// The watchdog of the program's end.
#include "platform/service/ExitDeadline.h"

#include <unistd.h>

#include "platform/log/Log.h"

namespace svc {

ExitDeadline::ExitDeadline(std::chrono::milliseconds limit, int exitCode, std::string what) {
    // The watcher waits on cancelled_ for up to limit; wait_for returns false only if done_ is
    // still false when the time runs out.
    watcher_ = std::thread([this, limit, exitCode, what = std::move(what)] {
        std::unique_lock lock(mutex_);
        if (!cancelled_.wait_for(lock, limit, [this] { return done_; })) {
            LogWarning(what + " took longer than " + std::to_string(limit.count()) + " ms; ending now");
            // _exit skips destructors and atexit handlers, so nothing else can hold the end up.
            _exit(exitCode);
        }
    });
}

ExitDeadline::~ExitDeadline() {
    {
        std::scoped_lock lock(mutex_);
        // done_ is set under the mutex so the watcher cannot check it and miss the notify.
        done_ = true;
    }
    cancelled_.notify_all();
    // Once done_ is set, the join waits only for the watcher to wake and return.
    watcher_.join();
}

}  // namespace svc
