// A limit on the time the program may take to end: when the work after the
// stop overruns it, the process ends at once with the given exit code and a
// log line, instead of hanging until systemd kills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace svc {

class ExitDeadline {
public:
    ExitDeadline(std::chrono::milliseconds limit, int exitCode, std::string what);
    // Cancels the limit.
    ~ExitDeadline();
    ExitDeadline(const ExitDeadline&) = delete;
    ExitDeadline& operator=(const ExitDeadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cancelled_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace svc
