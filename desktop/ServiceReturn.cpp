#include "desktop/ServiceReturn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "desktop/SingleWindow.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/service/UnitInstaller.h"

namespace {

// How long the manager's answer to the start is waited for.
constexpr std::chrono::milliseconds kStartAnswerLimit{30'000};

bool ParseNumber(const char* text, unsigned long long& value) {
    if (text == nullptr || *text == '\0') return false;
    value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > (~0ULL - 9) / 10) return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    return true;
}

// Waits until process `pid`, started at `start`, has ended: all its
// descriptors are closed by then (the kernel tells a pidfd only after).
void WaitForProcessEnd(pid_t pid, unsigned long long start) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        if (errno != ESRCH) LogWarning("cannot watch the window's process " + std::to_string(pid) + ": " +
                                       SystemErrorText(errno) + "; going on as if it had ended");
        return;
    }
    // Looked at after the pidfd is open: the id cannot name a later process now.
    const std::optional<unsigned long long> now = ProcessStartTime(pid);
    if (now && *now == start) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
    }
    ::close(pidfd);
}

// A shared hold on each window lock that exists: taken once no window holds
// it, and kept while the start is asked for, so that no window starts then.
std::vector<int> WaitUntilNoWindowHoldsTheLock() {
    std::set<std::filesystem::path> folders = {WindowLockFolder(), ProgramFolder()};
    std::vector<int> held;
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path file = folder / kWindowLockFileName;
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;  // no lock file: no window holds it
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            LogInfo("a window holds " + file.string() + ": the service is started once it has ended");
            while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
            }
        }
        held.push_back(fd);
    }
    return held;
}

}  // namespace

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // The name in parentheses may hold blanks and parentheses: fields follow the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 22 (starttime) is the 20th after the name.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    unsigned long long start = 0;
    if (!ParseNumber(field.c_str(), start)) return std::nullopt;
    return start;
}

std::optional<std::string> UntrustedFileReason(const std::string& file, uid_t user) {
    std::filesystem::path at(file);
    if (!at.is_absolute()) return file + " is no absolute path";
    while (true) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) return at.string() + " cannot be looked at: " + SystemErrorText(errno);
        if (info.st_uid != 0 && info.st_uid != user) {
            return at.string() + " belongs to user " + std::to_string(info.st_uid);
        }
        // In a folder others may write but whose sticky bit keeps them from
        // renaming or removing what is not theirs (/tmp), the name below is
        // still ours alone.
        const bool stickyFolder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !S_ISLNK(info.st_mode) && !stickyFolder) {
            return at.string() + " may be written by its group or others";
        }
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
}

std::optional<TransientService> BringBackAfterThisWindow() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const uid_t user = ::geteuid();
    const std::optional<unsigned long long> start = ProcessStartTime(::getpid());
    const std::string unit = svc::UnitName(QuintarServiceName);
    std::optional<std::string> untrusted =
        error ? std::optional<std::string>("the program's own file cannot be found") : UntrustedFileReason(self, user);
    if (!untrusted && !start) untrusted = "the window's start time cannot be read";
    if (untrusted) {
        LogWarning("nothing is arranged to start " + unit + " should the window end without its close (a crash, "
                   "a logout): " + *untrusted + ", so it is not run as root");
        return std::nullopt;
    }
    TransientService service;
    const std::string pid = std::to_string(::getpid());
    service.Name = "Kelvo_Quintar_Interface-after-window-" + pid + "-" + std::to_string(*start) + ".service";
    service.Description = "Starts " + unit + " again once the settings window (process " + pid + ") has ended";
    service.Command = {self.string(), kBringBackSwitch, pid, std::to_string(*start)};
    // A window run by another user than root gets its waiting run as itself.
    if (user != 0) service.User = user;
    return service;
}

bool StartTheServiceOnceThisProcessHasEnded() {
    const std::optional<unsigned long long> start = ProcessStartTime(::getpid());
    if (!start) return false;
    // Made before the fork: the child of a process with threads only calls
    // what is safe there until its exec.
    std::string program = "Kelvo_Quintar_Interface";
    std::string bringBack = kBringBackSwitch;
    std::string pid = std::to_string(::getpid());
    std::string startTime = std::to_string(*start);
    char* const argv[] = {program.data(), bringBack.data(), pid.data(), startTime.data(), nullptr};
    sigset_t none;
    sigemptyset(&none);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // No descriptor of the window (a port, its lock) goes on with it;
        // the stop signals the window read itself work as usual there.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    return true;
}

int RunBringBack(int argc, char** argv) {
    unsigned long long pid = 0;
    unsigned long long start = 0;
    if (argc != 2 || !ParseNumber(argv[0], pid) || !ParseNumber(argv[1], start) || pid == 0 ||
        pid > static_cast<unsigned long long>(INT32_MAX)) {
        LogError(std::string("usage: Kelvo_Quintar_Interface ") + kBringBackSwitch + " PID START");
        return 2;
    }
    int appArgc = 1;
    char name[] = "Kelvo_Quintar_Interface";
    char* appArgv[] = {name, nullptr};
    QCoreApplication application(appArgc, appArgv);
    const std::string unit = svc::UnitName(QuintarServiceName);
    WaitForProcessEnd(static_cast<pid_t>(pid), start);
    const std::vector<int> held = WaitUntilNoWindowHoldsTheLock();
    LogInfo("the settings window (process " + std::to_string(pid) + ") has ended: starting " + unit);
    const bool took = StartUnitWithin(unit, kStartAnswerLimit);
    for (const int fd : held) ::close(fd);
    if (!took) {
        LogError("the service manager did not take the start of " + unit + "; start it with systemctl start " + unit);
        return 1;
    }
    return 0;
}
