// signalfd + QSocketNotifier for the stop signals.
#include "platform/service/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/Log.h"

namespace svc {
namespace {

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool BlockStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = StopSignalSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    const sigset_t set = StopSignalSet();
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        LogError(std::string("stop signals cannot be watched: ") + std::strerror(errno));
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ReadSignals(); });
}

StopSignalWatcher::~StopSignalWatcher() {
    notifier_.reset();
    if (fd_ >= 0) {
        close(fd_);
    }
}

void StopSignalWatcher::ReadSignals() {
    for (;;) {
        signalfd_siginfo info {};
        const ssize_t n = read(fd_, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) {
            return;  // EAGAIN: all read
        }
        if (onStop_) {
            onStop_(static_cast<int>(info.ssi_signo));
        }
    }
}

}  // namespace svc
