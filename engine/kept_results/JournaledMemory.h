// A memory the programs beside one folder share (taken-last, acknowledged
// results): a snapshot file, replaced whole, and a journal beside it to
// which each turn of the spool's thread appends its new entries in one
// write and one sync. The journal is folded into the snapshot rarely: when
// it passed its bound and the spool is idle, at once past a hard bound, when
// a file was found damaged, and at the stop (so that the snapshot alone is
// whole for a program that reads no journal).
//
// Entries are idempotent (the derived memory's rules: the newest per key,
// logins ending earlier identities), so a crash between a compaction's
// rename and the journal's removal replays harmlessly, and a reader needs no
// lock: it reads the journal first, then the snapshot. A line cut by a
// power cut is left out. Appends and compactions hold the folder's turn
// (FolderTurn). Only the spool's thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kept {

struct JournalBounds {
    // Folded into the snapshot when the spool is idle past this size.
    std::size_t CompactAtBytes = 256 * 1024;
    // Folded in at the next write past this size, idle or not.
    std::size_t ForceAtBytes = 1024 * 1024;
};

class JournaledMemory {
public:
    JournaledMemory(const JournaledMemory&) = delete;
    JournaledMemory& operator=(const JournaledMemory&) = delete;

    const std::string& SnapshotName() const { return snapshot_; }
    const std::string& JournalName() const { return journal_; }
    // The journal's name beside a snapshot of that name.
    static std::string JournalFor(const std::string& snapshot);

    // Whether entries noted wait for Flush.
    bool Pending() const { return !pending_.empty(); }
    // The entries noted since the last flush, on disk at once: appended in
    // one write and one sync, or the memory written whole when the journal
    // is past its hard bound or a file of it is to be written anew. Entries
    // that cannot be written get one line and wait for the next flush
    // (false), the oldest let go beyond a bound.
    bool Flush(int folderFd);
    // The flush cannot even be tried (the folder cannot be had): as a
    // failed one.
    void FlushFailed(const std::string& why);
    // Folded into the snapshot when the journal passed its bound (`any`:
    // whenever it holds anything), or when a file is to be written anew.
    void CompactIfDue(int folderFd, bool any = false);

protected:
    JournaledMemory(std::string snapshot, std::size_t maxSnapshotBytes, JournalBounds bounds);
    virtual ~JournaledMemory() = default;

    // An entry's journal line (no line end), written at the next Flush.
    void Note(std::string line);
    // Both files into the derived memory's state (emptied first), then the
    // entries not flushed yet: the journal first, so that a compaction by
    // another program meanwhile loses nothing.
    void Read(int folderFd);

    virtual void Clear() = 0;
    // The snapshot's text into the state; false when it is not this
    // memory's file.
    virtual bool DecodeSnapshot(std::string_view text) = 0;
    // One journal line into the state; false when it is no entry of it.
    virtual bool ApplyLine(std::string_view line) = 0;
    // The state as the snapshot's text, aged out first.
    virtual std::string EncodeSnapshot(std::int64_t nowMs) = 0;

    // When this program first read the memory: an entry stamped ahead of
    // the clock (the clock stepped back since) counts its age from then.
    std::int64_t FirstReadMs() const { return firstReadMs_; }
    // The snapshot asks to be written anew (in an older format).
    void Rewrite() { rewrite_ = true; }
    // A line, said once until the memory is written whole again.
    void Say(const std::string& line);

private:
    enum class Journal { Fine, Absent, Unusable };
    bool Compact(int folderFd, std::string& why);
    bool Append(int folderFd, std::string& why);
    void ReadJournal(int folderFd, std::vector<std::string>& lines);
    void ReadSnapshot(int folderFd);
    bool ToRead(int folderFd, const std::string& name);
    bool SetAsideFolder(int folderFd, const std::string& name);
    std::size_t JournalBytes(int folderFd) const;

    const std::string snapshot_;
    const std::string journal_;
    const std::size_t maxSnapshotBytes_;
    const JournalBounds bounds_;
    std::vector<std::string> pending_;
    bool rewrite_ = false;          // a file found damaged, or a folder at a name
    std::int64_t firstReadMs_ = 0;
    std::set<std::string> said_;    // until the memory is written whole
    std::set<std::string> failed_;  // write problems, until a write succeeds
};

}  // namespace kept
