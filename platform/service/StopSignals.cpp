// signalfd + QSocketNotifier, or signalfd on a thread, for the stop signals.
#include "platform/service/StopSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/Log.h"

namespace svc {
namespace {

// The one set of stop signals: both the blocking mask and both signalfds use it, so a signal added
// here is blocked and read everywhere at once.
sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Set once a StopSignalThread has read a signal (it is no longer pending then).
std::atomic<bool> signalRead{false};

}  // namespace

bool BlockStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = StopSignalSet();
    // The set must stay blocked for a signalfd to read it: an unblocked SIGTERM would take its
    // default action and end the process before any descriptor saw it.
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool StopSignalArrived() {
    // Checked first, because a signal the thread has read no longer shows in sigpending.
    if (signalRead.load()) {
        return true;
    }
    sigset_t waiting;
    sigemptyset(&waiting);
    // A failing sigpending counts as no signal, so a caller's bounded wait simply runs to its end.
    if (sigpending(&waiting) != 0) {
        return false;
    }
    // Because the set is blocked, a delivered stop signal stays pending here until a signalfd
    // reads it.
    return sigismember(&waiting, SIGTERM) == 1 || sigismember(&waiting, SIGINT) == 1 ||
           sigismember(&waiting, SIGHUP) == 1;
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    const sigset_t set = StopSignalSet();
    // Non-blocking, so ReadSignals can drain the descriptor until read fails with EAGAIN without
    // stalling the event loop.
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    // fd_ stays negative and no notifier is made, so IsActive reports false and onStop_ is never
    // called.
    if (fd_ < 0) {
        LogError(std::string("stop signals cannot be watched: ") + std::strerror(errno));
        return;
    }
    // The notifier fires in the thread that made it, so onStop runs on that thread's loop.
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ReadSignals(); });
}

StopSignalWatcher::~StopSignalWatcher() {
    // The notifier goes before the descriptor it watches is closed.
    notifier_.reset();
    if (fd_ >= 0) {
        close(fd_);
    }
}

void StopSignalWatcher::ReadSignals() {
    for (;;) {
        signalfd_siginfo info {};
        const ssize_t n = read(fd_, &info, sizeof info);
        // A short read or any error, EAGAIN once the queue is empty included, ends the drain for
        // this activation.
        if (n != static_cast<ssize_t>(sizeof info)) {
            return;  // EAGAIN: all read
        }
        if (onStop_) {
            onStop_(static_cast<int>(info.ssi_signo));
        }
    }
}

StopSignalThread::StopSignalThread(std::chrono::milliseconds loopLimit, std::chrono::milliseconds endLimit,
                                   std::function<void(int)> withoutLoop)
    : loopLimit_(loopLimit), endLimit_(endLimit), withoutLoop_(std::move(withoutLoop)) {
    const sigset_t set = StopSignalSet();
    // Blocking read: Run reads only after poll has reported POLLIN.
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    // The eventfd is how the destructor wakes Run out of a poll that has no timeout.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    // reader_ is never started on failure, so the destructor skips the join; a wakeFd_ that did
    // open is closed there.
    if (signalFd_ < 0 || wakeFd_ < 0) {
        LogError(std::string("stop signals cannot be watched: ") + std::strerror(errno));
        if (signalFd_ >= 0) {
            close(signalFd_);
            signalFd_ = -1;
        }
        return;
    }
    reader_ = std::thread([this] { Run(); });
}

StopSignalThread::~StopSignalThread() {
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        // Writing the counter makes wakeFd_ readable, which Run's poll reports and Run returns.
        if (write(wakeFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            LogError("the stop signals' thread cannot be woken; it is left to the process's end");
            reader_.detach();
        } else {
            {
                // ending_ releases a Deliver waiting in Post or for endLimit_, so the join does
                // not wait out those limits, and a cleared context_ stops any further post.
                std::scoped_lock lock(mutex_);
                context_ = nullptr;
                ending_ = true;
            }
            changed_.notify_all();
            reader_.join();
        }
    }
    if (signalFd_ >= 0) {
        close(signalFd_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void StopSignalThread::HandToLoop(QObject* context, std::function<void(int)> onStop) {
    {
        std::scoped_lock lock(mutex_);
        // A Deliver already waiting in Post sees context_ on its next wake-up and posts then: that
        // is how a signal read before this call still reaches the loop.
        context_ = context;
        onStop_ = std::move(onStop);
    }
    changed_.notify_all();
}

void StopSignalThread::StopHandingToLoop() {
    {
        std::scoped_lock lock(mutex_);
        context_ = nullptr;
        onStop_ = nullptr;
        // handedOff_ is never cleared: every later Post returns HandedOff without posting, and
        // Deliver then gives the program endLimit_ to end.
        handedOff_ = true;
    }
    changed_.notify_all();
}

void StopSignalThread::Run() {
    for (;;) {
        // Rebuilt on each pass, as poll overwrites revents.
        pollfd watch[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            LogError(std::string("stop signals can no longer be watched: ") + std::strerror(errno));
            return;
        }
        // The wake is checked first: once the destructor has written, a signal arriving at the
        // same moment is left unread.
        if (watch[1].revents != 0) {
            return;
        }
        signalfd_siginfo info {};
        if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        // Set before Deliver, so StopSignalArrived reports true for the whole hand-over,
        // withoutLoop_ included.
        signalRead.store(true);
        // Deliver blocks this thread; signals arriving meanwhile wait in the signalfd.
        Deliver(static_cast<int>(info.ssi_signo));
    }
}

void StopSignalThread::Deliver(int signal) {
    // How often the loop is looked at while it closes.
    constexpr std::chrono::milliseconds kLookPause{500};
    // mutex_ is held throughout except inside the waits, so HandToLoop, StopHandingToLoop and the
    // posted lambda change state only while this thread waits.
    std::unique_lock lock(mutex_);
    LoopAnswer answer = Post(lock, signal);
    // The close runs on the loop: it must go on answering until it hands off.
    while (answer == LoopAnswer::Taken) {
        if (changed_.wait_for(lock, kLookPause, [this] { return handedOff_ || ending_; })) {
            break;
        }
        // A probe (signal 0) every kLookPause: with loopLimit_ of 2 s, if the main thread hangs
        // after taking the signal, the next probe goes untaken for 2 s, Post returns None and
        // withoutLoop_ runs at once.
        answer = Post(lock, 0);
    }
    if (ending_) {
        return;
    }
    // None (never taken, or stopped answering) goes straight to withoutLoop_; a hand-off gets
    // endLimit_, and only the destructor's ending_ cancels the forced end.
    if (answer != LoopAnswer::None &&
        changed_.wait_for(lock, endLimit_, [this] { return ending_; })) {
        return;
    }
    // Unlocked so withoutLoop_ runs without holding the mutex the loop's lambda takes.
    lock.unlock();
    withoutLoop_(signal);
}

StopSignalThread::LoopAnswer StopSignalThread::Post(std::unique_lock<std::mutex>& lock, int signal) {
    // Each post gets a new number; the loop records the highest number it has run, so only this
    // post or a later one counts as taking it.
    const std::uint64_t number = ++posted_;
    // One deadline for the whole wait: wake-ups by notify_all do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + loopLimit_;
    bool posted = false;
    while (taken_ < number && !ending_ && !handedOff_) {
        // At most one post per call; with no context_ yet it just waits, and a HandToLoop during
        // the wait lets it post.
        if (!posted && context_ != nullptr) {
            posted = true;
            // Run by the loop while this object lives: it goes after the
            // application object, whose end drops events not yet run.
            QMetaObject::invokeMethod(
                context_,
                [this, number, signal] {
                    std::function<void(int)> onStop;
                    {
                        std::scoped_lock taken(mutex_);
                        // max keeps taken_ from falling when an older post runs late.
                        taken_ = std::max(taken_, number);
                        // onStop is copied under the lock and called after it is released, so
                        // onStop may call StopHandingToLoop, which locks mutex_.
                        onStop = onStop_;
                    }
                    changed_.notify_all();
                    // Signal 0 is a probe: it only marks the post as taken.
                    if (signal != 0 && onStop) {
                        onStop(signal);
                    }
                },
                Qt::QueuedConnection);
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    // Checked before the hand-off flags, so a post taken just as handedOff_ was set still counts
    // as Taken.
    if (taken_ >= number) {
        return LoopAnswer::Taken;
    }
    return handedOff_ || ending_ ? LoopAnswer::HandedOff : LoopAnswer::None;
}

}  // namespace svc
