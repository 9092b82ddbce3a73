// The folder of kept results reached without links: it is opened without
// following a link, refused when another user owns it, tightened to 0700
// when looser, and each of its files is read, replaced and listed through
// the folder's descriptor, never through a link planted at a name. Knows
// nothing of records, locks or threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kept {

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// A file of the folder, read without following a link: none (with `why`)
// when it is a link, no regular file, a file with more than one link (a hard
// link to a file elsewhere), bigger than `maxBytes` or unreadable.
std::optional<std::string> ReadAt(int folderFd, const std::string& name, std::size_t maxBytes, std::string& why);

// Replaces a file of the folder whole, mode 0600: a temporary name, synced,
// renamed over the old name (a link there is replaced, never followed), the
// folder synced. False (with `why`) when a step fails.
bool WriteAt(int folderFd, const std::string& name, std::string_view content, std::string& why);

// A file to replace as WriteAt does (its content kept alive by the caller),
// and how that went.
struct FileWrite {
    FileWrite(std::string name, std::string_view content) : Name(std::move(name)), Content(content) {}
    std::string Name;
    std::string_view Content;
    bool Written = false;
    std::string Why;  // when not written
};
// Replaces several files of the folder (each name once) as WriteAt does
// each, with one round of syncs for all: every temporary written, then each
// synced, then each renamed into place, then the folder synced once. So the
// last of a burst is on disk about as soon as the first. A file that fails
// says why and holds none of the others back.
void WriteAllAt(int folderFd, std::vector<FileWrite>& files);

// The folder's names (renames, removals) kept over a power cut: one sync
// after a batch of them.
void SyncFolder(int folderFd);

// A file's data kept over a power cut (fdatasync), told to the watch below
// under `name`; false (errno says why) when it failed.
bool SyncData(int fd, const std::string& name);

// Tests only: told of each sync before it is done, on the thread doing it,
// with the name of the temporary file synced (a journal's own name for an
// append), or "." for the folder (one sync told at a time; once WatchSyncs
// returns, the watch before is not told again). None (empty) in the
// programs.
using SyncWatch = std::function<void(const std::string& name)>;
void WatchSyncs(SyncWatch watch);

// The folder's own lock (flock on the folder), held while a file the
// programs share is replaced: another program holds it for one write at
// most, so a turn is waited for up to `wait`, then given up (errno says why).
class FolderTurn {
public:
    FolderTurn(int folderFd, std::chrono::milliseconds wait);
    ~FolderTurn();
    FolderTurn(const FolderTurn&) = delete;
    FolderTurn& operator=(const FolderTurn&) = delete;

    bool Held() const { return fd_ >= 0; }
    // Why the turn was not had.
    int Error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// The longest wait for another program's write of a shared file.
inline constexpr std::chrono::seconds kFolderTurnWait{2};

class KeptFolder {
public:
    explicit KeptFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~KeptFolder() { Close(); }
    KeptFolder(const KeptFolder&) = delete;
    KeptFolder& operator=(const KeptFolder&) = delete;

    enum class Opened {
        Failed,  // `why` says why
        Same,    // the folder opened before, still at its name
        Anew,    // another folder than before (made again, or swapped)
    };
    // The folder as it is now, opened without following a link: made again
    // when it is gone, its mode tightened, refused when it belongs to
    // another user.
    Opened Open(std::string& why);
    void Close();

    int Fd() const { return fd_; }
    const std::filesystem::path& Path() const { return path_; }

    // The names in the folder ("." and ".." left out); none (with `why`)
    // when it cannot be read.
    std::optional<std::vector<std::string>> List(std::string& why) const { return ListAt(fd_, why); }
    // The same for any folder's descriptor.
    static std::optional<std::vector<std::string>> ListAt(int folderFd, std::string& why);

private:
    bool Check(int fd, const struct stat& info, std::string& why) const;

    const std::filesystem::path path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace kept
