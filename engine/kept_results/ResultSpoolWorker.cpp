// The spool's thread: its queue, its writes and removals and their retries,
// and what the take-over hands it.
#include "engine/kept_results/ResultSpoolWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <utility>

#include "engine/kept_results/KeptRecord.h"
#include "platform/log/Log.h"

namespace fs = std::filesystem;
using namespace kept;

namespace {

// How long the queue is idle before the memories' journals are folded in:
// the results of a class's end come within a second or two.
constexpr std::chrono::seconds kCompactWhenIdleFor{2};
// How many batches of records queued during a turn go before its memories:
// a steady stream of results must not hold the memories off for ever.
constexpr int kRoundsAheadOfMemories = 4;

}  // namespace

ResultSpool::Worker::Worker(fs::path folder, fs::path leftBeside, ResultSpoolLimits limits, WindowHandle notify,
                            AcknowledgedResults& acknowledged, kept::TakenActivities& takenActivities)
    : limits_(limits), notify_(notify), folder_(std::move(folder)), lock_(MakeOwnerName()),
      takenLast_(limits.MaxTakenRemembered, limits.TakenRememberedFor),
      acknowledged_(acknowledged),
      takenActivities_(takenActivities),
      acknowledgedFile_(acknowledged.Limits().MaxRemembered, acknowledged.Limits().RememberedFor),
      takeover_(lock_.Owner(), std::move(leftBeside), limits.MaxRecords, limits.MaxRecordBytes, 2 * limits.RescanEvery,
                [this] {
                    std::scoped_lock lock(mutex_);
                    return NextRecordName();
                }),
      retryPause_(limits.WriteRetryFirst) {
    SetName("kept results");
}

void ResultSpool::Worker::Finish() {
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    WaitFor();
}

std::optional<std::string> ResultSpool::Worker::Reserve(std::string& why) {
    std::scoped_lock lock(mutex_);
    if (failed_.load()) {
        why = "the folder cannot be used";
        return std::nullopt;
    }
    if (stopping_) {
        why = "the program's kept results were handed on";
        return std::nullopt;
    }
    if (records_ >= limits_.MaxRecords) {
        why = std::to_string(records_) + " results are kept already";
        return std::nullopt;
    }
    if (queuedWrites_ >= limits_.MaxQueuedWrites) {
        why = std::to_string(queuedWrites_) + " writes wait for the disk";
        return std::nullopt;
    }
    ++records_;
    return NextRecordName();
}

std::uint64_t ResultSpool::Worker::QueueWrite(const std::string& name, std::string content, const std::string& what) {
    std::uint64_t seq = 0;
    {
        std::scoped_lock lock(mutex_);
        if (queuedWrites_ >= limits_.MaxQueuedWrites) {
            return 0;
        }
        ++queuedWrites_;
        seq = ++lastWrite_;
        ops_.push_back(Op{Op::Write, name, std::move(content), what, 0, seq});
    }
    changed_.notify_all();
    return seq;
}

void ResultSpool::Worker::Settled(std::uint64_t seq) {
    writtenUpTo_.store(seq);
    if (!writtenPosted_.exchange(true)) {
        PostMessage(notify_, WM_SPOOL_WRITTEN, 0, 0);
    }
}

void ResultSpool::Worker::QueueRemove(const std::string& name) {
    {
        std::scoped_lock lock(mutex_);
        if (records_ > 0) {
            --records_;
        }
        ops_.push_back(Op{Op::Remove, name, {}, {}, 0, 0});
    }
    changed_.notify_all();
}

void ResultSpool::Worker::QueueTaken(const std::string& key, std::uint64_t order) {
    Queue(Op{Op::Taken, key, {}, {}, order, 0});
}

void ResultSpool::Worker::QueueLeave(const std::string& name, const std::string& what) {
    Queue(Op{Op::Leave, name, {}, what, 0, 0});
}

void ResultSpool::Worker::QueueForgetAcknowledged(const std::string& prefix) {
    Queue(Op{Op::ForgetAcknowledged, prefix, {}, {}, static_cast<std::uint64_t>(WallClockMs()), 0});
}

void ResultSpool::Worker::QueueAcknowledged(const std::string& identity, std::int64_t atMs) {
    Queue(Op{Op::Acknowledged, identity, {}, {}, static_cast<std::uint64_t>(atMs), 0});
}

void ResultSpool::Worker::QueueReadAcknowledged(std::uint64_t read) {
    Queue(Op{Op::ReadAcknowledged, {}, {}, {}, read, 0});
}

void ResultSpool::Worker::QueueReadMemory() { Queue(Op{Op::ReadMemory, {}, {}, {}, 0, 0}); }

void ResultSpool::Worker::QueueFollow(std::uint64_t read) {
    if (read != 0) {
        Queue(Op{Op::Follow, {}, {}, {}, read, 0});
    }
}

void ResultSpool::Worker::QueueUnwatch() { Queue(Op{Op::Unwatch, {}, {}, {}, 0, 0}); }

std::vector<UploadStep> ResultSpool::Worker::TakeRecovered() {
    std::scoped_lock lock(mutex_);
    return std::exchange(recovered_, {});
}

HandOver::Reads ResultSpool::Worker::Progress() {
    std::scoped_lock lock(mutex_);
    return HandOver::Reads{readsDoneUpTo_, !recovered_.empty(), letGoSeen_, Usable(), heldAgain_};
}

void ResultSpool::Worker::ReadDone(std::uint64_t read) {
    std::scoped_lock lock(mutex_);
    readsDoneUpTo_ = std::max(readsDoneUpTo_, read);
}

void ResultSpool::Worker::ReadWhatWasLeft() {
    if (Usable()) {
        // The program that ended left its records: taken over now, so
        // that they are in this program's book before it answers a login,
        // and a machine's copy of one of them is known before it is judged.
        LoadMemories();
        Scan();
    }
    acknowledged_.Loaded();
    std::scoped_lock lock(mutex_);
    heldAgain_ = false;
}

void ResultSpool::Worker::ReadForHandOver(std::uint64_t read) {
    ReadWhatWasLeft();
    ReadDone(read);
}

void ResultSpool::Worker::LookWhetherLetGo() {
    Scan();
    followAt_ = Clock::now() + kFollowEvery;
    const bool held = takeover_.OthersHold();
    if (followFor_ == 0) {
        // Watching after the follow's read: a program that holds the folder
        // again (the service started again, or only now, while the stop's
        // prompt is open) serves machines whose copies this one is to know.
        bool heldNow = false;
        bool letGoNow = false;
        {
            std::scoped_lock lock(mutex_);
            heldNow = held && !heldAgain_;
            letGoNow = !held && heldAgain_;
            heldAgain_ = heldAgain_ || held;
            letGoSeen_ = letGoSeen_ || letGoNow;
        }
        if (heldNow) {
            LogWarning("Kept results: another program holds the folder again while the service's stop is under way; "
                       "the ports it holds open once it has let it go");
        } else if (letGoNow) {
            ReadWhatWasLeft();
        }
        return;
    }
    if (held) {
        return;
    }
    if (heldSeen_) {
        // Seen holding the folder, and gone now: its stop happened.
        std::scoped_lock lock(mutex_);
        letGoSeen_ = true;
    }
    ReadForHandOver(std::exchange(followFor_, 0));
}

void ResultSpool::Worker::Queue(Op op) {
    {
        std::scoped_lock lock(mutex_);
        ops_.push_back(std::move(op));
    }
    changed_.notify_all();
}

std::string ResultSpool::Worker::NextRecordName() {
    return lock_.Owner() + "-" + std::to_string(++lastRecord_) + kRecordSuffix;
}

void ResultSpool::Worker::Execute() {
    Open();
    // Before any record is taken over and before a port thread judges a
    // frame: what was acknowledged before this start, in the memory and in
    // the records an ended program left (a frame, or an upload written over
    // it, names its identity even when the memory did not get it).
    LoadMemories();
    if (Usable()) {
        Scan();
    }
    acknowledged_.Loaded();
    ReadDone(1);
    Clock::time_point nextScan = Clock::now() + limits_.RescanEvery;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The folder is looked at on its own time, however busy the spool
        // is: a result every few seconds must not hold it off.
        const Clock::time_point now = Clock::now();
        if (!stopping_ && Usable() && now >= nextScan) {
            lock.unlock();
            Scan();
            lock.lock();
            nextScan = Clock::now() + limits_.RescanEvery;
            continue;
        }
        if (!stopping_ && Usable() && (followFor_ != 0 || watch_) && now >= followAt_) {
            if (followFor_ != 0 && readsDoneUpTo_ >= followFor_) {
                followFor_ = 0;  // read already, at the stop's end
                continue;
            }
            lock.unlock();
            LookWhetherLetGo();
            lock.lock();
            continue;
        }
        if (!stopping_ && Waiting() && now >= retryAt_) {
            lock.unlock();
            RetryUnwritten();
            lock.lock();
            continue;
        }
        if (!ops_.empty()) {
            std::set<std::string> leaving;
            std::vector<Op> turn = TakeOps(false, leaving);
            lock.unlock();
            PerformTurn(turn, leaving);
            lock.lock();
            continue;
        }
        if (stopping_) {
            break;
        }
        if (compactAt_ && now >= *compactAt_) {
            compactAt_.reset();
            lock.unlock();
            CompactMemories(false);
            lock.lock();
            continue;
        }
        if (!Usable()) {
            // Nothing to look at or to write: only the stop ends the wait.
            changed_.wait(lock);
        } else {
            Clock::time_point until = Waiting() ? std::min(nextScan, retryAt_) : nextScan;
            if (followFor_ != 0 || watch_) {
                until = std::min(until, followAt_);
            }
            changed_.wait_until(lock, compactAt_ ? std::min(until, *compactAt_) : until);
        }
    }
    const bool empty = records_ == 0;
    lock.unlock();
    RemoveAfterMemories();
    for (const std::string& name : afterMemories_) {
        // Sent again by the next start (the same request): never forgotten
        // as taken while the record is gone.
        LogWarning("Kept result " + name + " stays on disk: what it was taken as cannot be remembered on disk");
    }
    // The snapshots whole, for a program that reads no journal.
    CompactMemories(true);
    // What no link left for the next start (none should be): tried once
    // more, or said to be lost.
    for (const auto& [name, logged] : std::map<std::string, bool>(unwritten_)) {
        LeaveForNextStart(name);
    }
    for (const std::string& name : std::set<std::string>(unremoved_)) {
        if (!RemoveRecord(name)) {
            LogError("Kept result " + name + " could not be removed; the next start may send it again");
        }
    }
    SyncRemovals();
    Close(empty);
}

void ResultSpool::Worker::Scan() {
    std::string why;
    if (!Ready(why)) {
        takeover_.Unreachable(why);
        return;
    }
    std::size_t room = 0;
    {
        std::scoped_lock lock(mutex_);
        room = limits_.MaxRecords > records_ ? limits_.MaxRecords - records_ : 0;
    }
    Adopt(takeover_.Scan(folder_, takenLast_, room));
    // Seen at any look (the first at the start, most often): a later look
    // that finds the folder free saw it let go.
    heldSeen_ = heldSeen_ || takeover_.OthersHold();
}

// What the take-over claimed is this program's from now: held, counted,
// written again where it changed, and handed to the main thread oldest
// first.
void ResultSpool::Worker::Adopt(std::vector<kept::Claimed> claimed) {
    if (claimed.empty()) {
        return;
    }
    std::vector<std::string> rewrite;
    for (kept::Claimed& record : claimed) {
        // An upload record names the identity its frame was acknowledged
        // under, as a frame record does by its frame.
        if (record.Step.AwaitsMember()) {
            record.Step.Identity = IdentityOf(record.Step);
        }
        // Learned from the record (the program that left it died before its
        // memory had it): on disk too, so that should this program end as
        // well, the next knows the machine's copy once the record is gone.
        // Not one its machine's later login ended.
        if (!record.Step.Identity.empty() && acknowledged_.Add(record.Step.Identity, record.Step.AcknowledgedAtMs)) {
            acknowledgedFile_.Remember(record.Step.Identity, record.Step.AcknowledgedAtMs);
        }
        records_held_[record.Step.RecordName] = Record{std::move(record.Content), record.Step.What};
        if (record.Rewrite) {
            rewrite.push_back(record.Step.RecordName);
        }
    }
    if (!rewrite.empty()) {
        WriteRecords(rewrite);
    }
    WriteMemories();
    {
        std::scoped_lock lock(mutex_);
        records_ += claimed.size();
        for (kept::Claimed& record : claimed) {
            recovered_.push_back(std::move(record.Step));
        }
    }
    PostMessage(notify_, WM_SPOOL_RECOVERED, 0, 0);
}

void ResultSpool::Worker::Fail(const std::string& why) {
    LogError("Kept results: " + why + "; results not yet taken by the server are kept in memory only");
    failed_.store(true);
}

void ResultSpool::Worker::Open() {
    std::string why;
    if (!Ready(why)) {
        Fail(why);
    }
}

// A folder other than the one in use (made again, or swapped) gets this
// program's lock and records written into it again.
bool ResultSpool::Worker::OpenFolder(std::string& why) {
    const bool had = folder_.Fd() >= 0;
    switch (folder_.Open(why)) {
        case KeptFolder::Opened::Failed:
            return false;
        case KeptFolder::Opened::Same:
            return true;
        case KeptFolder::Opened::Anew:
            break;
    }
    if (had) {
        // The lock's file was in the old folder.
        lock_.Forget();
        HoldAllUnwritten();
        if (!records_held_.empty()) {
            LogWarning("Kept results: " + std::to_string(records_held_.size()) +
                       " results this program holds are written into the new folder again");
        }
    }
    return true;
}

// This program's lock file is still the one it holds, or is taken (again).
bool ResultSpool::Worker::CheckLock(std::string& why) {
    bool again = false;
    const bool held = lock_.Check(folder_.Fd(), folder_.Path(), again, why);
    if (again) {
        // Whoever removed the lock file may have removed the records too:
        // what this program holds is written again.
        HoldAllUnwritten();
    }
    return held;
}

// Every record this program holds is to be written again, at once.
void ResultSpool::Worker::HoldAllUnwritten() {
    for (const auto& [name, record] : records_held_) {
        unwritten_.try_emplace(name, true);
    }
    retryAt_ = Clock::now();
}

void ResultSpool::Worker::Close(bool empty) {
    // Records left behind keep the (then free) lock file beside them.
    lock_.Release(folder_.Fd(), empty);
    folder_.Close();
}

std::vector<ResultSpool::Worker::Op> ResultSpool::Worker::TakeOps(bool writesOnly, std::set<std::string>& leaving) {
    std::vector<Op> taken;
    for (auto op = ops_.begin(); op != ops_.end();) {
        if (op->Kind == Op::Write) {
            if (leaving.count(op->Name) != 0) {
                // It stays, and so do the later writes: a record's own ops
                // keep their order, and the writes settle in theirs.
                break;
            }
            --queuedWrites_;
        } else {
            if (op->Kind == Op::Remove || op->Kind == Op::Leave) {
                leaving.insert(op->Name);
            }
            if (writesOnly) {
                ++op;
                continue;
            }
        }
        taken.push_back(std::move(*op));
        op = ops_.erase(op);
    }
    return taken;
}

void ResultSpool::Worker::WriteRecordsOf(std::vector<Op>& ops) {
    // A record written twice among them is written once, as it was last.
    std::uint64_t written = 0;
    std::vector<std::string> names;
    std::set<std::string> named;
    for (Op& op : ops) {
        if (op.Kind == Op::Write) {
            if (named.insert(op.Name).second) {
                names.push_back(op.Name);
            }
            records_held_[op.Name] = Record{std::move(op.Content), op.What};
            written = op.Seq;
        }
    }
    WriteRecords(names);
    // Every one of these writes is settled here (synced, or held for its
    // retry): the requests that waited for them may leave.
    if (written != 0) {
        Settled(written);
    }
}

void ResultSpool::Worker::PerformTurn(std::vector<Op>& turn, std::set<std::string>& leaving) {
    if (!Usable()) {
        // Nothing is written: no write is waited for, no read of the folder.
        for (const Op& op : turn) {
            if (op.Kind == Op::Write) {
                Settled(op.Seq);
            } else if (op.Kind == Op::ReadAcknowledged || op.Kind == Op::ReadMemory) {
                acknowledged_.Loaded();
                if (op.Kind == Op::ReadAcknowledged) {
                    ReadDone(op.Order);
                }
            }
        }
        return;
    }
    // The records first, all in one round of syncs: a result's record never
    // waits behind a memory, nor behind the other records' syncs.
    WriteRecordsOf(turn);
    // Those queued meanwhile (machines ending together) go before this
    // turn's memories too, each batch in one round.
    for (int round = 0; round < kRoundsAheadOfMemories; ++round) {
        if (!WriteRecordsQueued(leaving)) {
            break;
        }
    }
    for (const Op& op : turn) {
        switch (op.Kind) {
            case Op::Taken:
                takenLast_.Remember(op.Name, op.Order);
                break;
            case Op::Acknowledged:
                acknowledgedFile_.Remember(op.Name, static_cast<std::int64_t>(op.Order));
                break;
            case Op::ForgetAcknowledged:
                acknowledgedFile_.LoginAt(op.Name, static_cast<std::int64_t>(op.Order));
                break;
            default:
                break;
        }
    }
    // A record queued while a memory is written waits for that write alone:
    // it goes, with the others queued by then (one batch), before the next
    // memory or the first removal, and one queued during a removal before
    // the next removal; each of those waits for one batch at most.
    const bool remembered = WriteMemories([this, &leaving] { WriteRecordsQueued(leaving); });
    // A record leaves the folder only after the memories that stand for it
    // (its taken entry, its identity) are on disk; while they cannot be
    // written it stays, and goes once they are.
    for (const Op& op : turn) {
        switch (op.Kind) {
            case Op::Remove:
                records_held_.erase(op.Name);
                unwritten_.erase(op.Name);
                if (remembered) {
                    RemoveRecord(op.Name);
                    // A removal may take long (a disk that discards freed
                    // blocks at once): the records queued during it go
                    // before the next.
                    WriteRecordsQueued(leaving);
                } else {
                    WaitForRetry();
                    afterMemories_.insert(op.Name);
                }
                break;
            case Op::Leave:
                LeaveForNextStart(op.Name);
                break;
            case Op::ReadAcknowledged:
                ReadForHandOver(op.Order);
                break;
            case Op::ReadMemory:
                LoadMemories();
                acknowledged_.Loaded();
                break;
            case Op::Follow:
                followFor_ = std::max(followFor_, op.Order);
                followAt_ = Clock::now();
                watch_ = true;
                break;
            case Op::Unwatch:
                watch_ = false;
                if (Progress().HeldAgain) {
                    ReadWhatWasLeft();
                }
                break;
            default:
                break;
        }
    }
    SyncRemovals();
}

// Record writes queued since the turn took its own (none that `leaving`
// holds back), in one round; false when there were none.
bool ResultSpool::Worker::WriteRecordsQueued(std::set<std::string>& leaving) {
    std::vector<Op> queued;
    {
        std::scoped_lock lock(mutex_);
        queued = TakeOps(true, leaving);
    }
    if (queued.empty()) {
        return false;
    }
    WriteRecordsOf(queued);
    return true;
}

bool ResultSpool::Worker::WriteMemories(const std::function<void()>& afterEach) {
    if (!takenLast_.Pending() && !acknowledgedFile_.Pending()) {
        return true;
    }
    const std::initializer_list<JournaledMemory*> memories = {&takenLast_, &acknowledgedFile_};
    std::string why;
    if (!Ready(why)) {
        for (JournaledMemory* memory : memories) {
            if (memory->Pending()) {
                memory->FlushFailed(why);
            }
        }
        return false;
    }
    bool all = true;
    for (JournaledMemory* memory : memories) {
        if (!memory->Pending()) {
            continue;
        }
        all = memory->Flush(folder_.Fd()) && all;
        if (afterEach) {
            afterEach();
        }
    }
    compactAt_ = Clock::now() + kCompactWhenIdleFor;
    return all;
}

// The records whose removal waited for the memories go once those are on
// disk.
void ResultSpool::Worker::RemoveAfterMemories() {
    if (afterMemories_.empty() || !WriteMemories()) {
        return;
    }
    for (const std::string& name : std::exchange(afterMemories_, {})) {
        RemoveRecord(name);
    }
}

void ResultSpool::Worker::CompactMemories(bool any) {
    std::string why;
    if (Usable() && Ready(why)) {
        takenLast_.CompactIfDue(folder_.Fd(), any);
        acknowledgedFile_.CompactIfDue(folder_.Fd(), any);
    }
}

// Writes records this program holds; one that cannot be written now waits
// for the next try (the first failure of each gets a line).
bool ResultSpool::Worker::WriteRecords(const std::vector<std::string>& names) {
    std::vector<FileWrite> files;
    for (const std::string& name : names) {
        const auto record = records_held_.find(name);
        if (record == records_held_.end()) {
            unwritten_.erase(name);  // taken meanwhile
            continue;
        }
        files.emplace_back(name, record->second.Content);
    }
    if (files.empty()) {
        return true;
    }
    std::string why;
    if (Ready(why)) {
        WriteAllAt(folder_.Fd(), files);
    } else {
        for (FileWrite& file : files) {
            file.Why = why;
        }
    }
    bool all = true;
    for (const FileWrite& file : files) {
        const std::string& what = records_held_.at(file.Name).What;
        if (file.Written) {
            const auto waited = unwritten_.find(file.Name);
            if (waited != unwritten_.end()) {
                if (!waited->second) {
                    LogInfo("Result of " + what + ": kept on disk now");
                }
                unwritten_.erase(waited);
            }
            continue;
        }
        all = false;
        WaitForRetry();
        auto [waiting, added] = unwritten_.try_emplace(file.Name, false);
        if (added || waiting->second) {
            waiting->second = false;
            LogError("Result of " + what + ": not kept on disk yet (" + file.Why +
                     "); written as soon as the disk takes it, tried in memory meanwhile");
        }
    }
    return all;
}

// The record of a result taken or dropped goes; one that cannot go now (the
// folder or the lock cannot be had again) is tried again on the writes'
// back-off, as a record left behind would be sent again.
bool ResultSpool::Worker::RemoveRecord(const std::string& name) {
    std::string why;
    if (Ready(why)) {
        const bool removed = ::unlinkat(folder_.Fd(), name.c_str(), 0) == 0;
        if (removed || errno == ENOENT) {
            unremoved_.erase(name);
            removedUnsynced_ = removedUnsynced_ || removed;
            return true;
        }
        why = SystemErrorText(errno);
    }
    if (unremoved_.count(name) == 0) {
        WaitForRetry();
        unremoved_.insert(name);
        LogError("Kept result " + name + " not removed yet (" + why + "); tried again, so that it is not sent again");
    }
    return false;
}

void ResultSpool::Worker::SyncRemovals() {
    if (std::exchange(removedUnsynced_, false) && folder_.Fd() >= 0) {
        SyncFolder(folder_.Fd());
    }
}

// The first write or removal to wait starts the back-off.
void ResultSpool::Worker::WaitForRetry() {
    if (!Waiting()) {
        retryPause_ = limits_.WriteRetryFirst;
        retryAt_ = Clock::now() + retryPause_;
    }
}

// The records not written yet, oldest name first, until one fails; then the
// removals that wait.
void ResultSpool::Worker::RetryUnwritten() {
    std::vector<std::string> names;
    for (const auto& [name, logged] : unwritten_) {
        names.push_back(name);
    }
    bool written = true;
    for (const std::string& name : names) {
        if (!WriteRecord(name)) {
            written = false;
            break;
        }
    }
    for (const std::string& name : std::set<std::string>(unremoved_)) {
        if (!written || !RemoveRecord(name)) {
            break;
        }
    }
    if (written) {
        RemoveAfterMemories();
    }
    SyncRemovals();
    if (Waiting()) {
        retryPause_ = std::min(retryPause_ * 2, limits_.WriteRetryLongest);
        retryAt_ = Clock::now() + retryPause_;
    }
}

// The stop leaves the result for the next start: on disk, said so, or lost,
// said so too.
void ResultSpool::Worker::LeaveForNextStart(const std::string& name) {
    const auto record = records_held_.find(name);
    if (record == records_held_.end()) {
        return;
    }
    const std::string what = record->second.What;
    std::string why;
    struct stat info {};
    const bool onDisk = unwritten_.count(name) == 0 && Ready(why) &&
                        ::fstatat(folder_.Fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(info.st_mode);
    if (onDisk || WriteRecord(name)) {
        LogWarning("Result of " + what + ": kept on disk for the next start");
    } else {
        LogError("Result of " + what + " lost at exit: it could not be kept on disk");
    }
    unwritten_.erase(name);
    records_held_.erase(name);
}

void ResultSpool::Worker::LoadMemories() {
    std::string why;
    if (Usable() && Ready(why)) {
        acknowledged_.AddAll(acknowledgedFile_.Load(folder_.Fd()));
        // The exercises taken before, read at the same moments.
        takenActivities_.Replace(takenLast_.Load(folder_.Fd()));
    }
}
