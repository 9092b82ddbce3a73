// The folder of kept results and its files, reached without links.
#include "engine/kept_results/KeptFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "engine/kept_results/KeptRecord.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"

namespace kept {

namespace {

std::string OctalMode(mode_t mode) {
    std::ostringstream text;
    text << '0' << std::oct << (mode & 07777);
    return text.str();
}

}  // namespace

// The deadline is set before the folder is opened, so the whole call takes about `wait` at most.
// The lock is taken on a descriptor of its own, opened again from ".". Closing it in the
// destructor then releases the lock without touching the caller's descriptor.
FolderTurn::FolderTurn(int folderFd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    fd_ = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    // A non-blocking try every 5 ms until the deadline, so a wait of 2 s makes about 400 tries.
    // Any error other than EWOULDBLOCK gives up at the first try.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        if (error_ != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
            ::close(fd_);
            fd_ = -1;
            // close may change errno, so it is set back; the header promises that errno says why.
            errno = error_;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each failed try set error_, so success clears it.
    error_ = 0;
}

FolderTurn::~FolderTurn() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<std::string> ReadAt(int folderFd, const std::string& name, std::size_t maxBytes, std::string& why) {
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps a fifo at the name from blocking
    // the open. Every later check uses this descriptor, so the file checked is the file read.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP ? "a symbolic link, not followed" : SystemErrorText(errno);
        return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        why = SystemErrorText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (info.st_nlink > 1) {
        // Another name of a file elsewhere: what it says is not the folder's.
        why = "a file with " + std::to_string(info.st_nlink) + " links, not read";
    } else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        why = std::to_string(info.st_size) + " bytes, more than " + std::to_string(maxBytes);
    } else {
        std::string content;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                why = SystemErrorText(errno);
                break;
            }
            if (n == 0) {
                // Only a read that reaches the end gives text; an empty file gives an empty
                // string, not none.
                text = std::move(content);
                break;
            }
            content.append(buffer, static_cast<std::size_t>(n));
            if (content.size() > maxBytes) {
                why = "more than " + std::to_string(maxBytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

bool WriteAt(int folderFd, const std::string& name, std::string_view content, std::string& why) {
    // A single file goes through the same round of writes as a burst.
    std::vector<FileWrite> files{FileWrite(name, content)};
    WriteAllAt(folderFd, files);
    why = files.front().Why;
    return files.front().Written;
}

namespace {

// Files open at once in a round of writes: a turn may hold thousands of
// writes, and the limit of open files is the whole program's.
constexpr std::size_t kOpenAtOnce = 64;

std::mutex watchMutex;
SyncWatch syncWatch;

// Told under the lock, so that once WatchSyncs returns the watch it
// replaced is done with.
void Watch(const std::string& name) {
    // The callback runs under the lock, so WatchSyncs waits until the running call has returned.
    std::scoped_lock lock(watchMutex);
    if (syncWatch) {
        syncWatch(name);
    }
}

// A file's new text under its temporary name, until it is renamed into
// place; a step that fails removes it and says why.
struct Temporary {
    // This refers to the caller's FileWrite, which must outlive the round; Why and Written are
    // reported through it.
    FileWrite& File;
    std::string Name;
    int Fd = -1;

    // Closes the descriptor, removes the temporary name and records why. It returns false so that
    // callers can return its result.
    bool Fail(int folderFd, const char* what, int error) {
        if (Fd >= 0) {
            ::close(Fd);
            Fd = -1;
        }
        ::unlinkat(folderFd, Name.c_str(), 0);
        File.Why = std::string(what) + ": " + SystemErrorText(error);
        return false;
    }
};

bool WriteTemporary(int folderFd, Temporary& temporary) {
    ::unlinkat(folderFd, temporary.Name.c_str(), 0);
    temporary.Fd = ::openat(folderFd, temporary.Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kFileMode);
    if (temporary.Fd < 0) {
        temporary.File.Why = "cannot make a temporary file: " + SystemErrorText(errno);
        return false;
    }
    const std::string_view content = temporary.File.Content;
    // The umask can cut the mode given at creation; fchmod sets exactly kFileMode.
    if (::fchmod(temporary.Fd, kFileMode) != 0 || !WriteFully(temporary.Fd, content.data(), content.size())) {
        return temporary.Fail(folderFd, "cannot write", errno);
    }
    return true;
}

bool SyncTemporary(int folderFd, Temporary& temporary) {
    // The watch is told before the sync, as the header describes.
    Watch(temporary.Name);
    if (::fsync(temporary.Fd) != 0) {
        return temporary.Fail(folderFd, "cannot write", errno);
    }
    const int closed = ::close(temporary.Fd);
    temporary.Fd = -1;
    // A failing close also counts as a failed write and removes the temporary.
    return closed == 0 || temporary.Fail(folderFd, "cannot write", errno);
}

void WriteRound(int folderFd, std::span<FileWrite> files) {
    std::vector<Temporary> written;
    written.reserve(files.size());
    for (FileWrite& file : files) {
        file.Written = false;
        file.Why.clear();
        // Each temporary name comes from its target name, so two writes of one name in a round
        // would share a temporary. This is why WriteAllAt takes each name once.
        Temporary temporary{file, "." + file.Name + kTempSuffix};
        if (WriteTemporary(folderFd, temporary)) {
            written.push_back(std::move(temporary));
        }
    }
    // Synced only once all are written: the file system's first sync
    // commits the others' data with its own, so the rest cost little.
    std::vector<Temporary*> synced;
    // Files whose temporary could not be written are left out here and at the renames, but their
    // Why is already set.
    for (Temporary& temporary : written) {
        if (SyncTemporary(folderFd, temporary)) {
            synced.push_back(&temporary);
        }
    }
    bool placed = false;
    for (Temporary* temporary : synced) {
        if (::renameat(folderFd, temporary->Name.c_str(), folderFd, temporary->File.Name.c_str()) != 0) {
            temporary->Fail(folderFd, "cannot rename into place", errno);
            continue;
        }
        temporary->File.Written = true;
        placed = true;
    }
    // The folder is synced only when a rename took place, since only renames change its names.
    if (placed) {
        SyncFolder(folderFd);
    }
}

}  // namespace

void WriteAllAt(int folderFd, std::vector<FileWrite>& files) {
    // Rounds of kOpenAtOnce: 150 files are written as rounds of 64, 64 and 22.
    for (std::size_t from = 0; from < files.size(); from += kOpenAtOnce) {
        WriteRound(folderFd, std::span<FileWrite>(files).subspan(from, std::min(kOpenAtOnce, files.size() - from)));
    }
}

void SyncFolder(int folderFd) {
    Watch(".");
    (void)::fsync(folderFd);
}

bool SyncData(int fd, const std::string& name) {
    Watch(name);
    return ::fdatasync(fd) == 0;
}

void WatchSyncs(SyncWatch watch) {
    std::scoped_lock lock(watchMutex);
    syncWatch = std::move(watch);
}

KeptFolder::Opened KeptFolder::Open(std::string& why) {
    struct stat info {};
    // lstat, so a link at the path is looked at and not followed.
    if (::lstat(path_.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            why = "the folder " + path_.string() + " cannot be looked at (" + SystemErrorText(errno) + ")";
            return Opened::Failed;
        }
        // EEXIST is accepted: another program may have made the folder meanwhile.
        if (::mkdir(path_.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            why = "the folder " + path_.string() + " cannot be made (" + SystemErrorText(errno) + ")";
            return Opened::Failed;
        }
        if (fd_ >= 0) {
            LogWarning("Kept results: the folder " + path_.string() + " was gone; made again");
        }
    } else if (fd_ >= 0 && S_ISDIR(info.st_mode) && info.st_dev == dev_ && info.st_ino == ino_) {
        return Check(fd_, info, why) ? Opened::Same : Opened::Failed;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // An open with O_DIRECTORY may report a link as ENOTDIR, so lstat tells whether a link
        // stands at the name.
        const bool link = errno == ELOOP || (errno == ENOTDIR && ::lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
        why = "the folder " + path_.string() + " cannot be opened (" +
              (link ? std::string("a symbolic link, not followed") : SystemErrorText(errno)) + ")";
        return Opened::Failed;
    }
    if (::fstat(fd, &info) != 0 || !Check(fd, info, why)) {
        // A failed fstat leaves `why` empty, while Check fills it in itself.
        if (why.empty()) {
            why = "the folder " + path_.string() + " cannot be looked at (" + SystemErrorText(errno) + ")";
        }
        ::close(fd);
        return Opened::Failed;
    }
    // The old descriptor is closed only after the new one passed its checks; on any failure the
    // previous folder stays open.
    Close();
    fd_ = fd;
    dev_ = info.st_dev;
    ino_ = info.st_ino;
    return Opened::Anew;
}

void KeptFolder::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// The folder is this program's own: its user's, and no one else's to
// write (a looser mode is tightened).
bool KeptFolder::Check(int fd, const struct stat& info, std::string& why) const {
    // The owner is compared with the effective user, the one that creates the files.
    if (info.st_uid != ::geteuid()) {
        why = "the folder " + path_.string() + " belongs to another user (" + std::to_string(info.st_uid) + ")";
        return false;
    }
    const mode_t mode = info.st_mode & 07777;
    if (mode != kFolderMode) {
        // The mode is set through the descriptor, never through the path.
        if (::fchmod(fd, kFolderMode) != 0) {
            why = "the folder " + path_.string() + " has mode " + OctalMode(mode) + ", which cannot be set to " +
                  OctalMode(kFolderMode) + " (" + SystemErrorText(errno) + ")";
            return false;
        }
        LogWarning("Kept results: the folder " + path_.string() + " had mode " + OctalMode(mode) + "; set to " +
                   OctalMode(kFolderMode) + ", as it is this program's own");
    }
    return true;
}

std::optional<std::vector<std::string>> KeptFolder::ListAt(int folderFd, std::string& why) {
    // fdopendir takes over the descriptor and closedir closes it, so the caller's folderFd is
    // opened again rather than handed over. On failure the new descriptor is closed by hand.
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
        why = SystemErrorText(errno);
        if (listFd >= 0) {
            ::close(listFd);
        }
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!name.empty() && name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

}  // namespace kept
