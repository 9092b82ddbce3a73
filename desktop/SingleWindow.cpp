// One window at a time (see the header).
#include "desktop/SingleWindow.h"

#include <QApplication>
#include <QMessageBox>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "engine/settings_model/Settings.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/service/StopSignals.h"
#include "platform/text/Text.h"

namespace {

// A window that has just taken the lock writes its id a moment later.
constexpr int kIdReadTries = 20;
constexpr std::chrono::milliseconds kIdReadPause{50};
// What stands at the name is looked at again after it changed: a few times,
// in case something keeps changing it.
constexpr int kTakeTries = 5;
// The folder's own lock is held only while a window renames aside; another
// window waits that long for it at most.
constexpr int kFolderLockTries = 60;
constexpr std::chrono::milliseconds kFolderLockPause{50};

class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

std::string SystemReason(int error) { return std::strerror(error); }

// What stands at the lock's name when it is not a plain file of its own;
// nullptr when it is one.
const char* StrangerKind(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    if (!S_ISREG(info.st_mode)) return "a device";
    if (info.st_nlink != 1) return "a second name of another file (a hard link)";
    return nullptr;
}

// A process id read from the file names a running process; a file the
// holder could not write still holds an earlier window's id.
pid_t ReadProcessId(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    std::string_view digits(text, static_cast<std::size_t>(got));
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\0')) digits.remove_suffix(1);
    int id = 0;
    if (!TryStrToInt(digits, id) || id <= 0) return 0;
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM ? static_cast<pid_t>(id) : 0;
}

// A name of its own in the lock's folder, telling when and by whom.
std::string AsideName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = {};
    if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(kWindowLockFileName) + ".set-aside-" + stamp + "-" + std::to_string(::getpid());
}

int RenameAside(int folder, const char* name, const char* aside) {
    if (::renameat2(folder, name, folder, aside, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    // A file system without RENAME_NOREPLACE: the name holds the process id,
    // so nothing else stands there.
    struct stat existing {};
    if (::fstatat(folder, aside, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(folder, name, folder, aside);
}

}  // namespace

SingleWindowLock::SingleWindowLock(const std::filesystem::path& folder) : file_(folder / kWindowLockFileName) {
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
        if (TryTake() == Step::Done) return;
    }
    problem_ = "what stands at its name keeps changing";
}

SingleWindowLock::Step SingleWindowLock::TryTake() {
    struct stat named {};
    if (::lstat(file_.c_str(), &named) != 0) {
        if (errno != ENOENT) {
            problem_ = "it cannot be looked at: " + SystemReason(errno);
            return Step::Done;
        }
        const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              0600);
        if (fd < 0) {
            if (errno == EEXIST) return Step::Again;
            problem_ = "it cannot be made: " + SystemReason(errno);
            return Step::Done;
        }
        return TakeOpened(fd, true);
    }
    if (const char* kind = StrangerKind(named)) {
        return SetAsideWhatStands(kind);
    }
    // No link followed, no FIFO or device opened.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool writable = true;
    int fd = ::open(file_.c_str(), O_RDWR | kFlags);
    if (fd < 0 && (errno == EROFS || errno == EPERM || errno == EACCES)) {
        // A folder or file that cannot be written (read-only, immutable) is
        // still locked: an flock needs no write.
        writable = false;
        fd = ::open(file_.c_str(), O_RDONLY | kFlags);
    }
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return Step::Again;
        problem_ = "it cannot be opened: " + SystemReason(errno);
        return Step::Done;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
        StrangerKind(opened) != nullptr) {
        ::close(fd);
        return Step::Again;
    }
    return TakeOpened(fd, writable);
}

SingleWindowLock::Step SingleWindowLock::TakeOpened(int fd, bool writable) {
    fd_ = fd;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::Held;
        const std::string id = std::to_string(::getpid()) + "\n";
        if (!writable) {
            problem_ = "it cannot be written, so it holds no process id";
        } else if (::ftruncate(fd_, 0) != 0 ||
                   ::pwrite(fd_, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
            problem_ = "its process id could not be written: " + SystemReason(errno);
        }
        if (!problem_.empty()) LogWarning("window lock " + file_.string() + ": " + problem_);
        return Step::Done;
    }
    if (errno != EWOULDBLOCK) {
        problem_ = "it cannot be locked: " + SystemReason(errno);
        return Step::Done;
    }
    state_ = State::OtherWindow;
    for (int i = 0; i < kIdReadTries && other_ == 0; ++i) {
        other_ = ReadProcessId(fd_);
        if (other_ == 0) std::this_thread::sleep_for(kIdReadPause);
    }
    return Step::Done;
}

SingleWindowLock::Step SingleWindowLock::SetAsideWhatStands(const char* kind) {
    const std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
    const ScopedFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Get() < 0) {
        problem_ = std::string("it is ") + kind + ", and its folder cannot be opened: " + SystemReason(errno);
        return Step::Done;
    }
    // Two windows renaming aside at once could each move the lock the other
    // has just made: one at a time, under the folder's own lock.
    bool locked = false;
    for (int i = 0; i < kFolderLockTries && !locked; ++i) {
        locked = ::flock(folderFd.Get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) std::this_thread::sleep_for(kFolderLockPause);
    }
    if (!locked) {
        problem_ = std::string("it is ") + kind + ", and its folder stays locked by another process";
        return Step::Done;
    }
    // Looked at again under the folder's lock: another window may have
    // renamed it aside and made its lock meanwhile.
    const std::string name = file_.filename().string();
    struct stat named {};
    if (::fstatat(folderFd.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || StrangerKind(named) == nullptr) {
        return Step::Again;
    }
    const std::string aside = AsideName();
    if (RenameAside(folderFd.Get(), name.c_str(), aside.c_str()) != 0) {
        problem_ = std::string("it is ") + kind + ", and it could not be renamed aside: " + SystemReason(errno);
        return Step::Done;
    }
    setAside_ = folder / aside;
    LogWarning("window lock " + file_.string() + " was " + kind + ": renamed aside to " + setAside_.string() +
               ", a lock file of its own made in its place");
    return Step::Again;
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

std::wstring NoWindowLockMessage(const SingleWindowLock& lock) {
    return L"The window cannot start: its lock " + Utf8ToWide(lock.File().string()) + L" cannot be used (" +
           Utf8ToWide(lock.Problem()) +
           L"). Without it a second window could run beside this one, both using the machines' ports and stopping "
           L"and starting the service. Make the folder writable, or remove what stands at that name, then start "
           L"the window again.";
}

void RefuseWithoutWindowLock(const SingleWindowLock& lock, svc::StopSignalThread& stopSignals) {
    const std::wstring text = NoWindowLockMessage(lock);
    LogError(WideToUtf8(text));
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), QString::fromStdWString(text),
                    QMessageBox::Ok);
    // A stop signal ends the program here as at any other moment.
    stopSignals.HandToLoop(&box, [&box](int) { box.reject(); });
    box.exec();
    stopSignals.StopHandingToLoop();
}
