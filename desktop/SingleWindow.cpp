// One window at a time (see the header).
#include "desktop/SingleWindow.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/settings_model/Settings.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace {

// A window that has just taken the lock writes its id a moment later.
constexpr int kIdReadTries = 20;
constexpr std::chrono::milliseconds kIdReadPause{50};

pid_t ReadProcessId(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    std::string_view digits(text, static_cast<std::size_t>(got));
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\0')) digits.remove_suffix(1);
    int id = 0;
    return TryStrToInt(digits, id) && id > 0 ? static_cast<pid_t>(id) : 0;
}

}  // namespace

SingleWindowLock::SingleWindowLock(const std::filesystem::path& folder) : file_(folder / kWindowLockFileName) {
    // No link followed, no FIFO waited on.
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        problem_ = errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno));
        return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        problem_ = "it is not a plain file of its own";
        ::close(fd_);
        fd_ = -1;
        return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::Held;
        const std::string id = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
            problem_ = std::string("its process id could not be written: ") + std::strerror(errno);
        }
        return;
    }
    if (errno != EWOULDBLOCK) {
        problem_ = std::strerror(errno);
        return;
    }
    state_ = State::OtherWindow;
    for (int i = 0; i < kIdReadTries && other_ == 0; ++i) {
        other_ = ReadProcessId(fd_);
        if (other_ == 0) std::this_thread::sleep_for(kIdReadPause);
    }
}

SingleWindowLock::~SingleWindowLock() {
    // The file stays: removing it would let a third window lock a new file
    // while a second still waits on the old one.
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path WindowLockFolder() {
    const std::filesystem::path settings = SettingsFilePath();
    const std::filesystem::path target = WriteTarget(settings).parent_path();
    if (!target.empty() && FolderExists(target)) return target;
    return settings.parent_path().empty() ? std::filesystem::path(".") : settings.parent_path();
}
