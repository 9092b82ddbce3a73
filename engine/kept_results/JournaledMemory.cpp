// A memory's snapshot and journal in the folder (see the header).
#include "engine/kept_results/JournaledMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/server/UploadStep.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"

namespace kept {

namespace {

constexpr const char* kJournalSuffix = ".journal";
// Entries kept for the next flush while the disk refuses them: above both
// memories' bounds of entries, so none is let go in a short spell.
constexpr std::size_t kMostPendingLines = 20000;
// A journal read back may be this many times its hard bound (another
// program's appends while this one could not fold it in); beyond that it is
// no journal of ours.
constexpr std::size_t kJournalReadFactor = 4;

}  // namespace

JournaledMemory::JournaledMemory(std::string snapshot, std::size_t maxSnapshotBytes, JournalBounds bounds)
    : snapshot_(std::move(snapshot)), journal_(JournalFor(snapshot_)), maxSnapshotBytes_(maxSnapshotBytes),
      bounds_(bounds) {}

std::string JournaledMemory::JournalFor(const std::string& snapshot) {
    const std::size_t dot = snapshot.rfind('.');
    return (dot == std::string::npos ? snapshot : snapshot.substr(0, dot)) + kJournalSuffix;
}

void JournaledMemory::Note(std::string line) { pending_.push_back(std::move(line)); }

void JournaledMemory::Say(const std::string& line) {
    if (said_.insert(line).second) {
        LogWarning(line);
    }
}

void JournaledMemory::Read(int folderFd) {
    if (firstReadMs_ == 0) {
        firstReadMs_ = WallClockMs();
    }
    Clear();
    std::vector<std::string> lines;
    ReadJournal(folderFd, lines);
    ReadSnapshot(folderFd);
    bool damaged = false;
    for (const std::string& line : lines) {
        damaged = !ApplyLine(line) || damaged;
    }
    if (damaged) {
        Say("Kept results: " + journal_ + " has lines cut short or not of its form; they are left out");
        rewrite_ = true;
    }
    for (const std::string& line : pending_) {
        ApplyLine(line);
    }
}

// Not when absent, nor when a folder is at its name (set aside, with its
// line, when the memory is written).
bool JournaledMemory::ToRead(int folderFd, const std::string& name) {
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        rewrite_ = true;
        return false;
    }
    return true;
}

void JournaledMemory::ReadJournal(int folderFd, std::vector<std::string>& lines) {
    if (!ToRead(folderFd, journal_)) {
        return;
    }
    std::string why;
    std::optional<std::string> text = ReadAt(folderFd, journal_, kJournalReadFactor * bounds_.ForceAtBytes, why);
    if (!text) {
        Say("Kept results: " + journal_ + " cannot be read (" + why + "); written anew");
        rewrite_ = true;
        return;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) {
            lines.push_back(text->substr(start, end - start));
        }
    }
    if (start < text->size()) {
        // A write a power cut or a kill cut short: no entry, said with the
        // others of no form.
        lines.push_back({});
    }
}

void JournaledMemory::ReadSnapshot(int folderFd) {
    if (!ToRead(folderFd, snapshot_)) {
        return;
    }
    std::string why = "not in its format";
    const std::optional<std::string> text = ReadAt(folderFd, snapshot_, maxSnapshotBytes_, why);
    if (!text || !DecodeSnapshot(*text)) {
        Clear();
        Say("Kept results: " + snapshot_ + " cannot be read (" + why + "); written anew");
        rewrite_ = true;
    }
}

std::size_t JournaledMemory::JournalBytes(int folderFd) const {
    struct stat info {};
    if (::fstatat(folderFd, journal_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : std::numeric_limits<std::size_t>::max();
    }
    return S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : std::numeric_limits<std::size_t>::max();
}

bool JournaledMemory::Flush(int folderFd) {
    if (pending_.empty()) {
        return true;
    }
    std::string why;
    bool written = false;
    {
        const FolderTurn turn(folderFd, kFolderTurnWait);
        if (!turn.Held()) {
            why = SystemErrorText(turn.Error());
        } else if (rewrite_ || JournalBytes(folderFd) >= bounds_.ForceAtBytes) {
            written = Compact(folderFd, why);
        } else {
            written = Append(folderFd, why);
        }
    }
    if (written) {
        pending_.clear();
        failed_.clear();
        return true;
    }
    FlushFailed(why);
    return false;
}

void JournaledMemory::FlushFailed(const std::string& why) {
    if (failed_.insert(why).second) {
        LogWarning("Kept results: " + snapshot_ + " is not written (" + why + "); tried again");
    }
    // Kept for the next flush, within a bound: a disk that stays full must
    // not make them grow without end.
    if (pending_.size() > kMostPendingLines) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() - kMostPendingLines));
    }
}

void JournaledMemory::CompactIfDue(int folderFd, bool any) {
    const std::size_t bytes = JournalBytes(folderFd);
    if (!rewrite_ && bytes < (any ? 1 : bounds_.CompactAtBytes)) {
        return;
    }
    std::string why;
    const FolderTurn turn(folderFd, kFolderTurnWait);
    if (!turn.Held()) {
        why = SystemErrorText(turn.Error());
    } else if (Compact(folderFd, why)) {
        failed_.clear();
        return;
    }
    if (failed_.insert(why).second) {
        LogWarning("Kept results: " + snapshot_ + " is not written (" + why + ")");
    }
}

// The folder's turn is held.
bool JournaledMemory::Append(int folderFd, std::string& why) {
    bool made = false;
    int fd = ::openat(folderFd, journal_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::openat(folderFd, journal_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kFileMode);
        made = fd >= 0;
    }
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        // A link, a folder, a fifo or a file with another name elsewhere at
        // the journal's name: never written through; the memory is written
        // whole and the name made free.
        if (fd >= 0) {
            ::close(fd);
        }
        return Compact(folderFd, why);
    }
    std::string text;
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
        text += '\n';  // after a line cut short, so that this one stays whole
    }
    for (const std::string& line : pending_) {
        text += line;
        text += '\n';
    }
    if ((made && ::fchmod(fd, kFileMode) != 0) || !WriteFully(fd, text.data(), text.size()) || !SyncData(fd, journal_)) {
        why = "cannot write " + journal_ + ": " + SystemErrorText(errno);
        // What was written of it goes, so that no cut line stays behind.
        (void)::ftruncate(fd, info.st_size);
        ::close(fd);
        return false;
    }
    ::close(fd);
    if (made) {
        SyncFolder(folderFd);  // the journal's name, too, survives a power cut
    }
    return true;
}

// The folder's turn is held: the snapshot replaced by both files and what
// waits, then the journal removed. A crash in between leaves a journal whose
// entries the snapshot holds already, which replays harmlessly.
bool JournaledMemory::Compact(int folderFd, std::string& why) {
    Read(folderFd);
    const std::string text = EncodeSnapshot(WallClockMs());
    Clear();
    if (!SetAsideFolder(folderFd, snapshot_) || !WriteAt(folderFd, snapshot_, text, why)) {
        if (why.empty()) {
            why = "a folder is at its name";
        }
        return false;
    }
    if (::unlinkat(folderFd, journal_.c_str(), 0) != 0 && errno != ENOENT) {
        if (errno != EISDIR || !SetAsideFolder(folderFd, journal_)) {
            why = journal_ + " cannot be removed (" + SystemErrorText(errno) + ")";
            return false;
        }
    }
    SyncFolder(folderFd);
    rewrite_ = false;
    said_.clear();
    return true;
}

// False when a folder stays at the name.
bool JournaledMemory::SetAsideFolder(int folderFd, const std::string& name) {
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
        return true;
    }
    const std::string aside = name + kDamagedSuffix;
    if (::renameat(folderFd, name.c_str(), folderFd, aside.c_str()) == 0) {
        LogWarning("Kept results: " + name + " was a folder; set aside as " + aside + " and written anew");
        return true;
    }
    Say("Kept results: " + name + " is a folder that cannot be set aside (" + SystemErrorText(errno) +
        "); it is not remembered");
    return false;
}

}  // namespace kept
