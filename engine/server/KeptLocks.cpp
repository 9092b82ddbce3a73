// The locks of the programs that keep results in the folder.
#include "engine/server/KeptLocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/server/KeptFolder.h"
#include "engine/server/KeptRecord.h"
#include "platform/log/Log.h"

namespace kept {

namespace {

// Two stat results name one file when device and inode match, whatever name or link reached them;
// this is how the code tells whether the name in the folder still leads to the file whose
// descriptor is held.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// Makes the lock under a hidden name and locks it before renaming it into place, so no other
// program finds the lock file unlocked. A hidden file left by an earlier try is removed first,
// because O_EXCL would refuse it. On failure the hidden file is removed and any lock already held
// stays as it was.
bool OwnLock::Take(int folderFd, const std::filesystem::path& folder, bool& again, std::string& why) {
    const std::string hidden = "." + LockName(owner_);
    ::unlinkat(folderFd, hidden.c_str(), 0);
    const int fd = ::openat(folderFd, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
        why = "no lock file in " + folder.string() + " (" + ErrorText(errno) + ")";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(folderFd, hidden.c_str(), folderFd, LockName(owner_).c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folderFd, hidden.c_str(), 0);
        ::close(fd);
        why = "the lock file in " + folder.string() + " cannot be taken (" + ErrorText(error) + ")";
        return false;
    }
    // Read before Forget, which resets fd_: `again` is true only when a lock was held before, and
    // that old descriptor is closed only once the new lock is in place.
    again = fd_ >= 0;
    Forget();
    fd_ = fd;
    return true;
}

// Nothing is done when the name in the folder is a regular file and the same file as the one held.
// Otherwise, after a warning if one applies, the lock is taken anew through Take.
bool OwnLock::Check(int folderFd, const std::filesystem::path& folder, bool& again, std::string& why) {
    const std::string name = LockName(owner_);
    struct stat named {};
    struct stat held {};
    const bool found = ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (fd_ >= 0 && found && S_ISREG(named.st_mode) && ::fstat(fd_, &held) == 0 && SameFile(held, named)) {
        return true;
    }
    // The first take, with no lock held and no name found, is silent. Only a name that is not a
    // regular file, or a lock that vanished or was replaced after being held, gets a warning.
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

// The lock file is removed only when its name still leads to the very file held, so a file another
// program put under that name stays. When folderFd is negative nothing is removed, but the
// descriptor is still closed.
void OwnLock::Release(int folderFd, bool removeFile) {
    if (fd_ < 0) {
        return;
    }
    struct stat named {};
    struct stat held {};
    if (removeFile && folderFd >= 0 &&
        ::fstatat(folderFd, LockName(owner_).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(fd_, &held) == 0 && SameFile(named, held)) {
        ::unlinkat(folderFd, LockName(owner_).c_str(), 0);
    }
    Forget();
}

void OtherPrograms::LookAtLocks(int folderFd, const std::set<std::string>& owners) {
    // running_ is built again on every pass, while seenRunning_ and locklessSince_ carry over from
    // one pass to the next.
    running_.clear();
    for (const std::string& owner : owners) {
        if (owner != self_) {
            LookAtLock(folderFd, owner);
        }
    }
}

// There are five outcomes. A name that is gone is skipped. An open error other than a link counts
// as running. A link or a file that is not regular counts as no lock, with one warning per name. A
// free lock is held from then on through ended_. A held lock counts as running and restarts the
// lockless clock.
void OtherPrograms::LookAtLock(int folderFd, const std::string& owner) {
    const std::string name = LockName(owner);
    const int fd = ::openat(folderFd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 && errno == ENOENT) {
        return;  // taken over by another program meanwhile
    }
    if (fd < 0 && errno != ELOOP) {
        running_.insert(owner);  // cannot be looked at: left alone, as a running program's
        return;
    }
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (badLocks_.insert(name).second) {
            LogWarning("Kept results: " + name + " is no regular lock file (" +
                       (fd < 0 ? std::string("a symbolic link") : std::string("another kind of file")) +
                       "); its program counts as having no lock");
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The descriptor stays open, so the ended program's lock is held by this program until
        // ReleaseEnded closes it.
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
    if (ended_.count(owner) != 0) {
        return true;
    }
    // A program seen running whose lock file went (the folder emptied
    // beside it) gets time to take its lock again before its records are
    // anyone else's.
    if (seenRunning_.count(owner) != 0) {
        // try_emplace keeps the time the owner was first found lockless. For example, with a
        // grace_ of 20 s and the lock first missed at t=0, every call before t=20 s returns false.
        const Clock::time_point since = locklessSince_.try_emplace(owner, now).first->second;
        if (now - since < grace_) {
            return false;
        }
    }
    // Unless it has taken its lock again meanwhile.
    struct stat info {};
    // The records are free when the owner's lock name is gone or is not a regular file.
    return ::fstatat(folderFd, LockName(owner).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode);
}

// Each lock file is removed while its lock is still held, then closed. Forgetting seenRunning_
// keeps that owner from getting a grace period later.
void OtherPrograms::ReleaseEnded(int folderFd) {
    for (const auto& [owner, fd] : ended_) {
        // Its records are ours now (those left by the cap stay claimable
        // by name, with no lock file beside them).
        if (folderFd >= 0) {
            ::unlinkat(folderFd, LockName(owner).c_str(), 0);
        }
        ::close(fd);
        seenRunning_.erase(owner);
    }
    ended_.clear();
}

}  // namespace kept
