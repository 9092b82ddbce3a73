// The spool's thread: the queue of writes and removals the main thread
// hands it (those of one record in order), the writes tried again on their
// back-off, and the folder looked at again now and then. The queue is
// worked in turns: each takes what is queued, writes the records first (all
// in one round of syncs), then each memory that changed once, then what
// must follow the memories (removals, synced once together, the stop's
// lines, reads of the memories); records queued while a memory is written
// or a record removed go before the next of those. The one owner of
// this program's records (their texts, what is not written or not removed
// yet, their count) and of the queue; what the take-over (kept::Takeover)
// claims becomes its own through Adopt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/kept_results/AcknowledgedFile.h"
#include "engine/kept_results/AcknowledgedResults.h"
#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptLocks.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/kept_results/ResultSpoolTakeover.h"
#include "engine/kept_results/TakenLast.h"
#include "platform/messages/Messages.h"
#include "platform/thread/Thread.h"

// Posted by the spool's thread when it has taken records over.
inline constexpr unsigned WM_SPOOL_RECOVERED = WM_APP + 602;
// Posted by the spool's thread when queued record writes were performed
// (WrittenUpTo rose); one at a time.
inline constexpr unsigned WM_SPOOL_WRITTEN = WM_APP + 603;
// While a hand-over is under way, how often the spool looks whether the
// program before this one still holds the folder: its ports open within a
// second or two of its letting go.
inline constexpr std::chrono::milliseconds kFollowEvery{500};

class ResultSpool::Worker : public TThread {
public:
    using Clock = std::chrono::steady_clock;

    // `leftBeside`: another folder whose records are taken over too (none
    // when empty).
    // `acknowledged`: the memory of acknowledged results, read from the
    // folder first of all and kept there (it outlives the worker).
    Worker(std::filesystem::path folder, std::filesystem::path leftBeside, ResultSpoolLimits limits,
           WindowHandle notify, AcknowledgedResults& acknowledged, kept::TakenActivities& takenActivities);
    ~Worker() override { Finish(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Writes what is queued, then ends the thread.
    void Finish();

    bool Usable() const { return !failed_.load(); }

    // A name for a new record, and room for it; none when the spool is full
    // or not in use (`why` says which).
    std::optional<std::string> Reserve(std::string& why);
    // The write's number (they rise in queue order), or 0 when it cannot be
    // queued (too many wait).
    std::uint64_t QueueWrite(const std::string& name, std::string content, const std::string& what);
    // Every queued write up to this number was performed: synced to disk,
    // or failed and held for its retry (the result then goes on in memory,
    // as the disk cannot be waited for).
    std::uint64_t WrittenUpTo() const { return writtenUpTo_.load(); }
    // The main thread took the WM_SPOOL_WRITTEN posted: the next rise posts
    // again.
    void WrittenSeen() { writtenPosted_.store(false); }
    // Removals are never refused: a record left behind would be sent again.
    void QueueRemove(const std::string& name);
    // Neither are these: one a result taken, one a line at the stop.
    void QueueTaken(const std::string& key, std::uint64_t order);
    void QueueLeave(const std::string& name, const std::string& what);
    // A result's identity, kept on disk after its record (queued after it).
    void QueueAcknowledged(const std::string& identity, std::int64_t atMs);
    // A machine's identities forgotten on disk too (queued after its
    // earlier ones).
    void QueueForgetAcknowledged(const std::string& prefix);
    // The memory of acknowledged results read from the folder again, and
    // what an ended program left taken over at once: the hand-over's read
    // numbered `read` (HandOver).
    void QueueReadAcknowledged(std::uint64_t read);
    // The memory of acknowledged results read again, nothing else (a port
    // opened while a hand-over is under way).
    void QueueReadMemory();
    // From now until read `read` is done: the folder is looked at every
    // kFollowEvery, and read as that read once no other program holds it.
    // Looked at on after it until QueueUnwatch: a program that holds the
    // folder again is followed the same way (HandOver::Reads::HeldAgain).
    // 0: nothing.
    void QueueFollow(std::uint64_t read);
    // The stop is over: no more looks after its reads; a program seen
    // holding the folder again meanwhile has its leavings read now.
    void QueueUnwatch();

    std::vector<UploadStep> TakeRecovered();
    // The reads done, and whether what one took over waits for the main
    // thread (HandOver::Reads).
    HandOver::Reads Progress();

protected:
    void Execute() override;

private:
    struct Op {
        enum KindOf {
            Write,
            Remove,
            Taken,
            Leave,
            Acknowledged,
            ForgetAcknowledged,
            ReadAcknowledged,
            ReadMemory,
            Follow,
            Unwatch
        } Kind = Write;
        std::string Name;  // the record's, or the visit activity's for Taken
        std::string Content;
        std::string What;
        std::uint64_t Order = 0;
        std::uint64_t Seq = 0;  // a write's number (QueueWrite)
    };
    // A record of this program: its text, written or waiting to be.
    struct Record {
        std::string Content;
        std::string What;
    };
    void Queue(Op op);
    // A name of this program's own for a record (mutex_ held): its owner, so
    // that only this program's lock guards it, and a number never used yet.
    std::string NextRecordName();
    void Fail(const std::string& why);
    // The writes up to `seq` were performed: said to the main thread.
    void Settled(std::uint64_t seq);

    // The folder, and this program's lock in it.
    void Open();
    bool OpenFolder(std::string& why);
    bool CheckLock(std::string& why);
    void HoldAllUnwritten();
    // The folder and the lock, both as they should be, before the disk is
    // written.
    bool Ready(std::string& why) { return OpenFolder(why) && CheckLock(why); }
    void Close(bool empty);

    // What a turn takes of the queue (mutex_ held): all of it, or with
    // `writesOnly` its record writes alone (those queued while a turn runs,
    // taken ahead of its memories), in either case up to a write of a
    // record that `leaving` holds or that an op before it removes or leaves
    // (it stays for the next turn, so that a record's own ops stay in
    // order); `leaving` gathers the records removed or left.
    std::vector<Op> TakeOps(bool writesOnly, std::set<std::string>& leaving);
    // `leaving`: the records the turn removes or leaves (TakeOps).
    void PerformTurn(std::vector<Op>& turn, std::set<std::string>& leaving);
    // The records of these ops written in one round, then settled.
    void WriteRecordsOf(std::vector<Op>& ops);
    // The record writes queued meanwhile (TakeOps, `writesOnly`) written in
    // one round; false when none was queued.
    bool WriteRecordsQueued(std::set<std::string>& leaving);
    // The entries noted, each memory in one write; false while one cannot
    // be written (its entries wait for the next try). `afterEach` runs after
    // each memory's write (records queued during it go before the next).
    bool WriteMemories(const std::function<void()>& afterEach = {});
    void RemoveAfterMemories();
    // The memories' journals folded into their snapshots when due (`any`:
    // whenever they hold something).
    void CompactMemories(bool any);
    // Records this program holds, written in one round of syncs (WriteAllAt);
    // false when one of them waits for its retry.
    bool WriteRecords(const std::vector<std::string>& names);
    bool WriteRecord(const std::string& name) { return WriteRecords({name}); }
    bool RemoveRecord(const std::string& name);
    // The removals done since the last call kept over a power cut: one
    // sync of the folder for all of them.
    void SyncRemovals();
    // Writes and removals wait for the disk.
    bool Waiting() const { return !unwritten_.empty() || !unremoved_.empty() || !afterMemories_.empty(); }
    void WaitForRetry();
    void RetryUnwritten();
    void LeaveForNextStart(const std::string& name);
    // What earlier runs remembered (the acknowledged results, the exercises
    // taken), into this run's memory. The port threads' judgements wait
    // until the caller also took over the records and said Loaded.
    void LoadMemories();

    // Takes over the records of programs that have ended, and makes them
    // this program's.
    void Scan();
    void Adopt(std::vector<kept::Claimed> claimed);
    // The hand-over's read `read`: the memories, then what ended programs
    // left taken over at once (posted before it counts as done).
    void ReadForHandOver(std::uint64_t read);
    // Read `read` has ended (what it took over is posted already).
    void ReadDone(std::uint64_t read);
    // The memories read again and what ended programs left taken over,
    // held again by none meanwhile.
    void ReadWhatWasLeft();
    // A look while following: the folder read once no other program holds
    // it, else looked at again after kFollowEvery.
    void LookWhetherLetGo();

    const ResultSpoolLimits limits_;
    const WindowHandle notify_;
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> writtenUpTo_{0};
    std::atomic<bool> writtenPosted_{false};

    // Spool thread only.
    kept::KeptFolder folder_;
    kept::OwnLock lock_;
    kept::TakenLast takenLast_;
    AcknowledgedResults& acknowledged_;
    kept::TakenActivities& takenActivities_;
    kept::AcknowledgedFile acknowledgedFile_;
    kept::Takeover takeover_;
    std::map<std::string, Record> records_held_;  // this program's records by name
    std::map<std::string, bool> unwritten_;       // of those, not on disk: name, failure not logged yet
    std::set<std::string> unremoved_;             // taken or dropped, still on disk
    std::set<std::string> afterMemories_;         // to go once the memories are on disk
    bool removedUnsynced_ = false;                // a record removed since the folder's last sync
    Clock::time_point retryAt_;
    std::chrono::milliseconds retryPause_;
    // When the memories are looked at for a compaction, once the queue has
    // been idle since their last write.
    std::optional<Clock::time_point> compactAt_;
    // The read due once no other program holds the folder (0: none), and
    // when the folder is looked at for that next.
    std::uint64_t followFor_ = 0;
    Clock::time_point followAt_;
    // Another program was seen holding the folder at a look.
    bool heldSeen_ = false;
    // The folder is looked at after the follow's read too (QueueFollow).
    bool watch_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Op> ops_;
    std::size_t queuedWrites_ = 0;
    std::size_t records_ = 0;  // this program's records, on disk or queued
    std::uint64_t lastRecord_ = 0;
    std::uint64_t lastWrite_ = 0;
    bool stopping_ = false;
    std::vector<UploadStep> recovered_;
    std::uint64_t readsDoneUpTo_ = 0;
    bool letGoSeen_ = false;
    bool heldAgain_ = false;
};
