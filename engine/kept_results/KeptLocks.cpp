// The locks of the programs that keep results in the folder.
#include "engine/kept_results/KeptLocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptRecord.h"
#include "platform/files/FileKind.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace kept {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes a lock file by its name only while the name is still the file
// locked through `fd`: one put there since is another program's.
void RemoveIfStill(int folderFd, const std::string& name, int fd) {
    struct stat named {};
    struct stat held {};
    if (folderFd >= 0 && ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(fd, &held) == 0 && SameFile(named, held)) {
        ::unlinkat(folderFd, name.c_str(), 0);
    }
}

// The start time of a process (clock ticks since the boot, field 22 of its
// stat line); none when it does not run. A process that has ended and waits
// for its parent to collect it (a zombie, field 3 'Z' or 'X') runs no more:
// its descriptors, and with them its lock, are closed already.
std::optional<std::uint64_t> StartTimeOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    // The command's name, in brackets, may hold blanks and brackets itself.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 3 && (field == "Z" || field == "X")) {
            return std::nullopt;
        }
        if (number == 22) {
            std::uint64_t start = 0;
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start);
            if (error == std::errc() && end == field.data() + field.size()) {
                return start;
            }
        }
    }
    return std::nullopt;
}

// The boot this runs in, shortened: a process id and start time name a
// process of one boot only.
std::string BootId() {
    static const std::string boot = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string id;
        std::getline(in, id);
        std::erase(id, '-');
        return id.substr(0, 8);
    }();
    return boot;
}

bool AllOf(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// The spools of this process that have not ended yet.
std::mutex& LiveMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& LiveOwners() {
    static std::set<std::string> owners;
    return owners;
}

}  // namespace

std::string MakeOwnerName() {
    const std::string pid = std::to_string(::getpid());
    const std::optional<std::uint64_t> start = StartTimeOf(pid);
    std::random_device random;
    std::ostringstream name;
    name << pid << "-" << (start ? *start : 0) << "-" << (BootId().empty() ? "0" : BootId()) << "-" << std::hex
         << random() << random();
    return name.str();
}

bool ProgramRuns(const std::string& owner) {
    std::vector<std::string> parts;
    std::istringstream split(owner);
    for (std::string part; std::getline(split, part, '-');) {
        parts.push_back(part);
    }
    constexpr const char* kDigits = "0123456789";
    constexpr const char* kHex = "0123456789abcdef";
    if (parts.size() != 4 || !AllOf(parts[0], kDigits) || !AllOf(parts[1], kDigits) || !AllOf(parts[2], kHex) ||
        !AllOf(parts[3], kHex) || parts[1] == "0" || parts[2] != BootId()) {
        return false;
    }
    const std::optional<std::uint64_t> start = StartTimeOf(parts[0]);
    if (!start || std::to_string(*start) != parts[1]) {
        return false;
    }
    if (parts[0] == std::to_string(::getpid())) {
        std::scoped_lock lock(LiveMutex());
        return LiveOwners().count(owner) != 0;
    }
    return true;
}

OwnLock::OwnLock(std::string owner) : owner_(std::move(owner)) {
    std::scoped_lock lock(LiveMutex());
    LiveOwners().insert(owner_);
}

OwnLock::~OwnLock() {
    Forget();
    std::scoped_lock lock(LiveMutex());
    LiveOwners().erase(owner_);
}

bool OwnLock::Take(int folderFd, const std::filesystem::path& folder, bool& again, std::string& why) {
    const std::string hidden = "." + LockName(owner_);
    ::unlinkat(folderFd, hidden.c_str(), 0);
    const int fd = ::openat(folderFd, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
        why = "no lock file in " + folder.string() + " (" + SystemErrorText(errno) + ")";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(folderFd, hidden.c_str(), folderFd, LockName(owner_).c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folderFd, hidden.c_str(), 0);
        ::close(fd);
        why = "the lock file in " + folder.string() + " cannot be taken (" + SystemErrorText(error) + ")";
        return false;
    }
    again = fd_ >= 0;
    Forget();
    fd_ = fd;
    return true;
}

bool OwnLock::Check(int folderFd, const std::filesystem::path& folder, bool& again, std::string& why) {
    const std::string name = LockName(owner_);
    struct stat named {};
    struct stat held {};
    const bool found = ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (fd_ >= 0 && found && S_ISREG(named.st_mode) && ::fstat(fd_, &held) == 0 && SameFile(held, named)) {
        return true;
    }
    if (found && !S_ISREG(named.st_mode)) {
        LogWarning("Kept results: the lock file " + name + " is no regular file; this program takes its lock again");
    } else if (fd_ >= 0) {
        LogWarning("Kept results: this program's lock file " + name + " was gone or replaced; taken again");
    }
    return Take(folderFd, folder, again, why);
}

void OwnLock::Forget() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void OwnLock::Release(int folderFd, bool removeFile) {
    {
        std::scoped_lock lock(LiveMutex());
        LiveOwners().erase(owner_);
    }
    if (fd_ < 0) {
        return;
    }
    if (removeFile) {
        RemoveIfStill(folderFd, LockName(owner_), fd_);
    } else {
        // The process may live on (the window waits for the service it
        // starts): its records are the next program's from now on.
        const std::string_view ended = kLockReleased;
        if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, ended.data(), ended.size(), 0) != static_cast<ssize_t>(ended.size())) {
            LogWarning("Kept results: the lock file " + LockName(owner_) +
                       " cannot say that this program is done with its records (" + SystemErrorText(errno) +
                       "); they are taken over once the program has ended");
        }
    }
    Forget();
}

bool LockSaysReleased(int fd) {
    const std::string_view ended = kLockReleased;
    char text[16] = {};
    const ssize_t read = ::pread(fd, text, sizeof text, 0);
    return read == static_cast<ssize_t>(ended.size()) && std::string_view(text, ended.size()) == ended;
}

void OtherPrograms::LookAtLocks(int folderFd, const std::set<std::string>& owners) {
    running_.clear();
    runs_.clear();
    for (const std::string& owner : owners) {
        if (owner != self_) {
            LookAtLock(folderFd, owner);
        }
    }
}

void OtherPrograms::LookAtLock(int folderFd, const std::string& owner) {
    const std::string name = LockName(owner);
    // Looked at before it is opened: a folder or a fifo is no lock, and an
    // open of it must neither fail as a running program's nor block.
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            running_.insert(owner);  // cannot be looked at: left alone, as a running program's
        }
        return;  // ENOENT: taken over by another program meanwhile
    }
    // Looked at again before a release: a lock this program holds already
    // is that ended program's still, unless another file stands there now.
    if (const auto held = ended_.find(owner); held != ended_.end()) {
        struct stat mine {};
        if (::fstat(held->second, &mine) == 0 && SameFile(mine, info)) {
            return;
        }
        ::close(held->second);
        ended_.erase(held);
    }
    const int fd = S_ISREG(info.st_mode)
                       ? ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                       : -1;
    if (fd < 0 && S_ISREG(info.st_mode)) {
        if (errno != ENOENT && errno != ELOOP) {
            running_.insert(owner);
        }
        return;  // gone or swapped meanwhile: looked at again at the next scan
    }
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (badLocks_.insert(name).second) {
            LogWarning("Kept results: " + ControlsMasked(name) + " is no regular lock file (" +
                       std::string(FileKind(info)) + "); its program counts as having no lock");
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ended_.emplace(owner, fd);
        return;
    }
    ::close(fd);
    running_.insert(owner);
    seenRunning_.insert(owner);
    locklessSince_.erase(owner);
}

bool OtherPrograms::MayTake(int folderFd, const std::string& owner, Clock::time_point now) {
    if (owner == self_ || running_.count(owner) != 0) {
        return false;
    }
    // A program done with the folder whose process lives on.
    if (const auto held = ended_.find(owner); held != ended_.end() && LockSaysReleased(held->second)) {
        return true;
    }
    // Its lock file may have been deleted, or replaced by a free one.
    if (runs_.try_emplace(owner, ProgramRuns(owner)).first->second) {
        return false;
    }
    if (ended_.count(owner) != 0) {
        return true;
    }
    // A program seen running whose lock file went (the folder emptied
    // beside it) gets time to take its lock again before its records are
    // anyone else's.
    if (seenRunning_.count(owner) != 0) {
        const Clock::time_point since = locklessSince_.try_emplace(owner, now).first->second;
        if (now - since < grace_) {
            return false;
        }
    }
    // Unless it has taken its lock again meanwhile.
    struct stat info {};
    return ::fstatat(folderFd, LockName(owner).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode);
}

void OtherPrograms::ReleaseEnded(int folderFd) {
    for (const auto& [owner, fd] : ended_) {
        // Its records are ours now (those left by the cap stay claimable
        // by name, with no lock file beside them).
        RemoveIfStill(folderFd, LockName(owner), fd);
        ::close(fd);
        seenRunning_.erase(owner);
    }
    ended_.clear();
}

}  // namespace kept
