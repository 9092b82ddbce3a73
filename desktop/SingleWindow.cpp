// One window at a time (see the header).
#include "desktop/SingleWindow.h"

#include <QApplication>
#include <QMessageBox>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "engine/settings_model/Settings.h"
#include "platform/files/FileKind.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/service/StopSignals.h"
#include "platform/text/Text.h"

namespace {

// What stands at the lock's name is looked at again after it changed: a few
// times, in case something keeps changing it.
constexpr int kTakeTries = 5;
// The folder's own lock is held only while a window renames aside; another
// window waits that long for it at most.
constexpr int kFolderLockTries = 60;
constexpr std::chrono::milliseconds kFolderLockPause{50};
// Names tried for what is renamed aside when the first is taken already.
constexpr int kAsideNameTries = 100;

class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What stands at the lock's name when it is not a plain file of its own;
// nullptr when it is one.
const char* StrangerKind(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return FileKind(info);
    if (info.st_nlink != 1) return "a second name of another file (a hard link)";
    return nullptr;
}

// The running process that holds the flock on the file open at `fd`, as the
// kernel lists it; 0 when unknown. The id written in the file is not taken:
// a holder that could not write it leaves whatever stood there before.
pid_t LockHolder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:123456 0 EOF"; a waiter's line
        // has "->" where the kind stands.
        char kind[16] = {};
        char mode[16] = {};
        int pid = 0;
        unsigned devMajor = 0;
        unsigned devMinor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*15s %15s %d %x:%x:%lu", kind, mode, &pid, &devMajor, &devMinor,
                        &inode) != 6) {
            continue;
        }
        if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(mode, "WRITE") != 0 || pid <= 0 ||
            devMajor != major(info.st_dev) || devMinor != minor(info.st_dev) || inode != info.st_ino) {
            continue;
        }
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? static_cast<pid_t>(pid) : 0;
    }
    return 0;
}

// A name of its own in the lock's folder, telling when and by whom.
std::string AsideName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = {};
    if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(kWindowLockFileName) + ".set-aside-" + stamp + "-" + std::to_string(::getpid());
}

// Gives `from` the name `to`, never replacing what stands there; 0, else the
// error (EEXIST when `to` is taken).
int MoveWithoutReplacing(int folder, const char* from, const char* to) {
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a second name made first fails
    // on a name that is taken.
    struct stat what {};
    if (::fstatat(folder, from, &what, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(what.st_mode)) {
        if (::linkat(folder, from, folder, to, 0) != 0) return errno;
        if (::unlinkat(folder, from, 0) != 0) {
            const int error = errno;
            ::unlinkat(folder, to, 0);
            return error;
        }
        return 0;
    }
    // A folder has one name: an empty folder made first holds the new name,
    // and a folder renamed may replace only an empty one.
    if (::mkdirat(folder, to, 0700) != 0) return errno;
    if (::renameat(folder, from, folder, to) != 0) {
        const int error = errno;
        ::unlinkat(folder, to, AT_REMOVEDIR);
        return error;
    }
    return 0;
}

// Renames `name` aside to a name not taken yet (something planted again
// within the same second finds the first taken); 0, else the error.
int RenameAside(int folder, const char* name, std::string& aside) {
    const std::string first = AsideName();
    int error = EEXIST;
    for (int n = 0; n < kAsideNameTries && error == EEXIST; ++n) {
        aside = n == 0 ? first : first + "-" + std::to_string(n);
        error = MoveWithoutReplacing(folder, name, aside.c_str());
    }
    return error;
}

}  // namespace

SingleWindowLock::SingleWindowLock(const std::filesystem::path& folder, bool mayWait)
    : file_(folder / kWindowLockFileName), mayWait_(mayWait) {
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
        if (TryTake() == Step::Done) return;
    }
    problem_ = "what stands at its name keeps changing";
}

SingleWindowLock::Step SingleWindowLock::TryTake() {
    struct stat named {};
    if (::lstat(file_.c_str(), &named) != 0) {
        if (errno != ENOENT) {
            problem_ = "it cannot be looked at: " + SystemErrorText(errno);
            return Step::Done;
        }
        const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              0600);
        if (fd < 0) {
            if (errno == EEXIST) return Step::Again;
            problem_ = "it cannot be made: " + SystemErrorText(errno);
            return Step::Done;
        }
        return TakeOpened(fd, true);
    }
    // No window locks anything but a plain file: whatever else stands there
    // is no window's lock.
    if (!S_ISREG(named.st_mode)) return SetAsideWhatStands(StrangerKind(named), named);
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
        problem_ = "it cannot be opened: " + SystemErrorText(errno);
        return Step::Done;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !SameFile(opened, named) || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return Step::Again;
    }
    return TakeOpened(fd, writable);
}

SingleWindowLock::Step SingleWindowLock::TakeOpened(int opened, bool writable) {
    ScopedFd fd(opened);
    // Tried first, whatever the file's names: a file some window holds
    // locked means a window runs, though someone gave it a second name.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            problem_ = "it cannot be locked: " + SystemErrorText(errno);
            return Step::Done;
        }
        state_ = State::OtherWindow;
        other_ = LockHolder(fd.Get());
        return Step::Done;
    }
    // Locked: the lock counts only on the file that still stands at the
    // name, and as the one name of a file of its own.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd.Get(), &locked) != 0 || ::lstat(file_.c_str(), &named) != 0 || !SameFile(locked, named)) {
        return Step::Again;
    }
    if (const char* kind = StrangerKind(locked)) {
        // Held while it is renamed aside, so no window takes it meanwhile.
        return SetAsideWhatStands(kind, locked);
    }
    fd_ = fd.Release();
    state_ = State::Held;
    const std::string id = std::to_string(::getpid()) + "\n";
    if (!writable) {
        problem_ = "it cannot be written, so it holds no process id";
    } else if (::ftruncate(fd_, 0) != 0 ||
               ::pwrite(fd_, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
        problem_ = "its process id could not be written: " + SystemErrorText(errno);
    }
    if (!problem_.empty()) LogWarning("window lock " + file_.string() + ": " + problem_);
    return Step::Done;
}

SingleWindowLock::Step SingleWindowLock::SetAsideWhatStands(const char* kind, const struct stat& seen) {
    const std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
    const ScopedFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Get() < 0) {
        problem_ = std::string("it is ") + kind + ", and its folder cannot be opened: " + SystemErrorText(errno);
        return Step::Done;
    }
    // Two windows renaming aside at once could each move the lock the other
    // has just made: one at a time, under the folder's own lock.
    bool locked = false;
    const int tries = mayWait_ ? kFolderLockTries : 1;
    for (int i = 0; i < tries && !locked; ++i) {
        locked = ::flock(folderFd.Get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked && i + 1 < tries) std::this_thread::sleep_for(kFolderLockPause);
    }
    if (!locked) {
        problem_ = std::string("it is ") + kind + ", and its folder stays locked by another process";
        return Step::Done;
    }
    // Looked at again under the folder's lock: another window may have
    // renamed it aside and made its lock meanwhile.
    const std::string name = file_.filename().string();
    struct stat named {};
    if (::fstatat(folderFd.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, seen)) {
        return Step::Again;
    }
    std::string aside;
    if (const int error = RenameAside(folderFd.Get(), name.c_str(), aside); error != 0) {
        problem_ = std::string("it is ") + kind + ", and it could not be renamed aside: " + SystemErrorText(error);
        return Step::Done;
    }
    setAside_ = folder / aside;
    LogWarning("window lock " + file_.string() + " was " + kind + ": renamed aside to " + setAside_.string() +
               ", a lock file of its own made in its place");
    return Step::Again;
}

bool SingleWindowLock::StillAtItsName() const {
    struct stat held {};
    struct stat named {};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(file_.c_str(), &named) == 0 && SameFile(held, named);
}

SingleWindowLock::~SingleWindowLock() {
    // The file stays: removing it would let a third window lock a new file
    // while a second still waits on the old one.
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path WindowLockFolder() {
    // One place per install, whatever the settings file does (missing, a
    // link leading nowhere, appearing between two starts): the settings
    // folder, else, where it cannot be had, the program's folder.
    if (const auto folder = MadeSettingsFolder()) return *folder;
    return ProgramFolder();
}

namespace {

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return a == b || std::filesystem::equivalent(a, b, ec);
}

std::string HolderText(const SingleWindowLock& lock) {
    return lock.OtherProcess() > 0 ? "process " + std::to_string(lock.OtherProcess()) : "a process not known";
}

}  // namespace

WindowLocks::WindowLocks() {
    const std::filesystem::path folder = WindowLockFolder();
    const std::filesystem::path programFolder = ProgramFolder();
    if (!SameFolder(folder, programFolder)) {
        settings_ = std::make_unique<SingleWindowLock>(folder);
        state_ = settings_->Outcome();
        if (state_ != SingleWindowLock::State::Held) {
            refused_ = std::move(settings_);
            return;
        }
    }
    // The program folder's as well: a window that finds the settings folder
    // gone later falls back to it.
    program_ = std::make_unique<SingleWindowLock>(programFolder);
    switch (program_->Outcome()) {
    case SingleWindowLock::State::Held:
        state_ = SingleWindowLock::State::Held;
        return;
    case SingleWindowLock::State::OtherWindow:
        settings_.reset();
        refused_ = std::move(program_);
        state_ = SingleWindowLock::State::OtherWindow;
        return;
    case SingleWindowLock::State::Unavailable:
        if (!settings_) {
            refused_ = std::move(program_);
            state_ = SingleWindowLock::State::Unavailable;
            return;
        }
        LogOnce(lastProgramLine_, "window lock " + program_->File().string() + " cannot be held as well (" +
                                      program_->Problem() + "): should the settings folder go while this window "
                                      "runs, a second window could start");
        program_.reset();
        return;
    }
}

void WindowLocks::LogOnce(std::string& last, const std::string& line) {
    if (line == last) return;
    last = line;
    LogWarning(line);
}

void WindowLocks::Keep() {
    if (state_ != SingleWindowLock::State::Held) return;
    KeepSettingsFolders();
    KeepProgramFolders();
}

void WindowLocks::KeepSettingsFolders() {
    if (settings_ && settings_->StillAtItsName()) return;
    // Made again where it went (moved, removed), as a window starting would.
    const std::filesystem::path folder = WindowLockFolder();
    const std::filesystem::path file = folder / kWindowLockFileName;
    if (SameFolder(folder, ProgramFolder())) {
        if (settings_) {
            LogOnce(lastSettingsLine_, "window lock " + settings_->File().string() +
                                           ": its file is gone and the settings folder cannot be had; " +
                                           (program_ ? "the program folder's lock keeps a second window out"
                                                     : "nothing keeps a second window out"));
        }
        return;
    }
    TakeAgain(settings_, folder, lastSettingsLine_, "the settings folder is there again; its lock taken again");
}

void WindowLocks::KeepProgramFolders() {
    if (program_ && program_->StillAtItsName()) return;
    const std::filesystem::path programFolder = ProgramFolder();
    if (settings_ && SameFolder(settings_->File().parent_path(), programFolder)) return;
    TakeAgain(program_, programFolder, lastProgramLine_, "held as well from now on");
}

void WindowLocks::TakeAgain(std::unique_ptr<SingleWindowLock>& held, const std::filesystem::path& folder,
                            std::string& lastLine, const char* whenNew) {
    auto again = std::make_unique<SingleWindowLock>(folder, false);
    const std::string file = again->File().string();
    switch (again->Outcome()) {
    case SingleWindowLock::State::Held:
        // Said each time; what kept it from being taken is said once.
        LogWarning("window lock " + file + ": " +
                   (held ? "its file was no longer at its name (removed, renamed over, or its folder moved); taken "
                           "there again"
                         : whenNew));
        lastLine.clear();
        held = std::move(again);
        return;
    case SingleWindowLock::State::OtherWindow:
        LogOnce(lastLine, "window lock " + file + " is held by " + HolderText(*again) +
                              ", not this window: a second window may be running");
        return;
    case SingleWindowLock::State::Unavailable:
        LogOnce(lastLine, "window lock " + file + " cannot be taken again: " + again->Problem());
        return;
    }
}

std::wstring NoWindowLockMessage(const SingleWindowLock& lock) {
    return L"The window cannot start: its lock " + Utf8ToWide(lock.File().string()) + L" cannot be used (" +
           Utf8ToWide(lock.Problem()) +
           L"). Without it a second window could run beside this one, both using the machines' ports and stopping "
           L"and starting the service. Make the folder writable, or remove what stands at that name, then start "
           L"the window again.";
}

std::string ProcessUserName(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu", &uid) != 1) continue;
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
            return found->pw_name;
        }
        return std::to_string(uid);
    }
    return "unknown";
}

std::wstring OtherWindowMessage(const SingleWindowLock& lock) {
    const pid_t other = lock.OtherProcess();
    const std::wstring holder = other > 0 ? L"process " + std::to_wstring(other) + L", user " +
                                                Utf8ToWide(ProcessUserName(other))
                                          : std::wstring(L"its process id is unknown");
    return L"A settings window is already open (" + holder + L"). Only one may run at a time: use that "
           L"window, or close it and start this one again.\n\n"
           L"Lock: " + Utf8ToWide(lock.File().string());
}

void ShowRefusal(const std::wstring& text, svc::StopSignalThread& stopSignals) {
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), QString::fromStdWString(text),
                    QMessageBox::Ok);
    // A stop signal ends the program here as at any other moment.
    stopSignals.HandToLoop(&box, [&box](int) { box.reject(); });
    box.exec();
    stopSignals.StopHandingToLoop();
}
