// Worker-thread base on std::thread. A thrown exception ends the thread with
// a log line instead of terminating the process.
#include "platform/thread/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>

#include "platform/log/Log.h"

namespace {

// Nice value of a tpLowest thread (the scheduler's weakest claim).
constexpr int LOWEST_NICE = 19;

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Deleted from its own Execute: nothing to wait for.
            thread_.detach();
            return;
        }
        LogWarning("thread object destroyed while its thread still ran; stopping it");
        Terminate();
        WaitFor();
    }
}

bool TThread::Start() {
    if (started_.exchange(true)) {
        return false;
    }
    running_.store(true);
    std::scoped_lock lock(joinLock_);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        running_.store(false);
        LogError(std::string("thread could not be started: ") + e.what());
        return false;
    }
    return true;
}

int TThread::WaitFor() {
    std::scoped_lock lock(joinLock_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
    return returnValue_.load();
}

void TThread::SetPriority(TThreadPriority priority) {
    priority_.store(priority);
    ApplyPriority();
}

void TThread::SetName(std::string name) {
    std::scoped_lock lock(nameLock_);
    name_ = std::move(name);
}

void TThread::ApplyPriority() {
    const long tid = tid_.load();
    if (tid == 0 || priority_.load() != tpLowest) {
        return;
    }
    // Per-thread on Linux: the "process" id given is the thread's own id.
    // Failure (a sandbox refusing it) is of no consequence.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), LOWEST_NICE);
}

void TThread::Run() {
    tid_.store(static_cast<long>(gettid()));
    ApplyPriority();
    try {
        Execute();
    } catch (const std::exception& e) {
        std::string name;
        {
            std::scoped_lock lock(nameLock_);
            name = name_;
        }
        LogError("thread " + name + " ended by an error: " + e.what());
        Terminate();
    } catch (...) {
        std::string name;
        {
            std::scoped_lock lock(nameLock_);
            name = name_;
        }
        LogError("thread " + name + " ended by an unknown error");
        Terminate();
    }
    tid_.store(0);
    running_.store(false);
}
