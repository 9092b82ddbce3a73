// Results acknowledged to a machine, kept on disk until the server took
// them, so that a stop, a crash or a power cut loses none. What a user sees
// of it (the folder, its files, the log lines, the bounds) is in the
// README's "Where results wait for the server"; this says how it is built.
//
// A result's life: the server link acknowledges it and calls Keep (a name
// and a queued write), Update when only its visit update is left, NoteTaken
// when the server took its activity, Drop when it is taken or dropped, or
// LeftForNextStart at the stop. A later start (or a program beside this one,
// within a rescan) takes the record over: claimed by a rename into its own
// name (a rename of one file succeeds once, so two programs never both send
// it), read, judged by its stamps and the taken-last memory, and handed to
// the main thread, whose server links queue it again.
//
// Where each part lives, each owning its own state:
// - ResultSpool (this file): the main thread's calls, and the folder chosen
//   beside the settings file in use. Its calls are the main thread's only
//   (KeepAcknowledged apart, which the port threads call); the disk is
//   never touched here, so neither thread ever waits on it.
// - ResultSpool::Worker (ResultSpoolWorker): the spool's thread, the one
//   owner of the queue of writes and removals (those of one record in
//   order), of this program's records and their count, and of the retries.
// - kept::Takeover (ResultSpoolTakeover): the looks at the folder and at
//   what was left beside the program's own settings file; what it claimed
//   becomes the worker's through one call (Adopt).
// - KeptRecord: a record's text and the folder's names; stamps and their
//   arithmetic (pure, so the fuzz target runs it).
// - KeptFolder: the folder reached without following links, and its lock
//   for files the programs share.
// - KeptLocks: each program's lock, and whose records may be taken over.
// - TakenLast: the taken-last and taken-beside memories; AcknowledgedFile:
//   the memory of acknowledged results; JournaledMemory: the snapshot and
//   journal each memory is kept in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kept_results/AcknowledgedResults.h"
#include "engine/kept_results/HandOver.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/server/UploadStep.h"
#include "platform/messages/Messages.h"

// The folder's name, beside the settings file in use.
inline constexpr const char* kKeptResultsFolderName = "Kept results";
// How long the newest taken result of a visit activity is remembered
// (taken-last.json): a kept result is tried for its count of tries
// (UploadRetryPolicy), made only while a program runs, so an older one may
// be taken over long after a newer one was taken (a computer off for
// weeks). The bound on entries holds as well.
inline constexpr std::chrono::hours kTakenRememberedFor{30 * 24};

struct ResultSpoolLimits {
    std::size_t MaxRecords = 10000;
    std::size_t MaxRecordBytes = 1024 * 1024;
    // Writes waiting for the disk; a result beyond is tried in memory only.
    std::size_t MaxQueuedWrites = 4096;
    std::chrono::milliseconds TakenRememberedFor = kTakenRememberedFor;
    // How often the folder is looked at again for what ended programs left
    // (and this program's lock checked), however busy the spool is.
    std::chrono::milliseconds RescanEvery{10000};
    // The pause before a failed write is tried again, doubling up to the
    // longest.
    std::chrono::milliseconds WriteRetryFirst{1000};
    std::chrono::milliseconds WriteRetryLongest{30000};
    // Visit activities whose newest taken result is remembered (the newest
    // stay).
    std::size_t MaxTakenRemembered = 10000;
};

// Where results are kept, and where an earlier start may have left some.
struct KeptResultsPlace {
    KeptResultsPlace(std::filesystem::path folder, std::filesystem::path leftBeside = {})
        : Folder(std::move(folder)), LeftBeside(std::move(leftBeside)) {}
    std::filesystem::path Folder;
    // The program folder's own "Kept results" when the settings file in use
    // lies elsewhere (a start before the file was copied into the settings
    // folder kept its results there); empty otherwise.
    std::filesystem::path LeftBeside;
};

// Where a port is for a result's identity: where its adapter gives it, else
// its name.
inline std::string PortPlace(const std::string& name, const std::string& device) {
    return device.empty() ? name : device;
}
inline std::string PortPlace(const UploadStep& step) { return PortPlace(step.Port, step.PortDevice); }

class ResultSpool {
public:
    using RecoveredHandler = std::function<void(std::vector<UploadStep>)>;

    // Makes the folder when missing (mode 0700), takes this program's lock and starts the spool's
    // thread, which takes over the records of programs that have ended and
    // hands them to `recovered` on the main thread. When the folder cannot
    // be used, a log line says so and results are kept in memory only.
    // Records left in `place.LeftBeside` are taken over like those of the
    // folder itself (read there, written into the folder, removed there when
    // it can be written).
    ResultSpool(KeptResultsPlace place, RecoveredHandler recovered, ResultSpoolLimits limits = {},
                AcknowledgedResults::Bounds acknowledged = {});
    // Writes and removes what is queued, then lets the lock go: what is left
    // is the next program's.
    ~ResultSpool();
    ResultSpool(const ResultSpool&) = delete;
    ResultSpool& operator=(const ResultSpool&) = delete;

    // The folder beside the settings file in use (the link's target when it
    // is a symbolic link). The settings file in use is settled first: the
    // program folder's one is copied into the settings folder when that has
    // none yet, so that every start, and the window, use one folder.
    static std::filesystem::path FolderBesideSettings();
    // That folder, and the program folder's own one beside it when it is
    // another.
    static KeptResultsPlace PlaceBesideSettings();

    // A new result: named (RecordName) and written, unless the spool is not
    // in use or full (it then stays in memory only, with a log line). One
    // named already (its frame's record, kept at its acknowledgement) is
    // written over that record: one rename, so that the frame or the upload
    // is on disk at every moment, never both. The write is awaited
    // (Written) before a request of the step leaves.
    void Keep(UploadStep& step);
    // Any thread (a port's, at the acknowledgement): whether the result
    // frame of `step` (UploadStep::ResultFrame, of step.Machine) was
    // acknowledged before, in this run or an earlier one (AcknowledgedResults.h);
    // `firstAtMs` then says when. A new one is remembered from now on.
    bool AcknowledgedBeforeOrRemember(const UploadStep& step, std::int64_t* firstAtMs = nullptr);
    // The identity a result frame (UploadStep::ResultFrame, of step.Machine
    // on its port) is acknowledged under (AcknowledgedResults::Identity):
    // the one the step carries, made once, else made now.
    static std::string IdentityOf(const UploadStep& step) {
        return !step.Identity.empty() ? step.Identity
                                      : AcknowledgedResults::Identity(PortPlace(step), step.Machine, step.ResultFrame);
    }
    // Any thread (a port's, at the acknowledgement): a result frame awaiting
    // its member (UploadStep::ResultFrame), named and queued for the disk
    // at once, its identity after it. Waits on no disk, only on the queue's
    // lock. Its name; "" when it is not kept (the main thread's Keep then
    // says why).
    std::string KeepAcknowledged(UploadStep step);
    // Any thread (a port's): a login was accepted from `machine` (its key) on
    // `port` (PortPlace): the results it acknowledged before are forgotten
    // as copies (AcknowledgedResults::ForgetMachine), on disk too.
    void LoginAccepted(const std::string& port, const std::string& machine);
    // ---- the hand-over of the folder from the program before this one
    // (HandOver.h): what the window learns of the service's stop. The
    // stop is asked for: from now on the spool follows the other program's
    // hold on the folder, and reads what it leaves once it lets it go.
    void StopAsked();
    void StopAnswered(HandOver::Answer answer);
    // The wait for the stop's end ran out while it runs on: ports open
    // before the book is whole.
    void StopRunsOn();
    // The manager says the stop ended: the folder is read now (what the
    // other program acknowledged since this one read it, and what it left,
    // taken over at once), unless it was read once it had let it go.
    void StopEnded();
    // A port has opened: while the hand-over is under way, the folder's
    // memory is read again first, and the port threads' judgements of
    // copies wait for that read (bounded), so that a machine's copy of the
    // other program's last result there is known.
    void PortOpened();
    // Where the hand-over stands, and what waits for it.
    const HandOver& HandOverState() const { return handOver_; }
    // Writes what is queued (records and memories) and lets the lock go,
    // so that the program that follows finds everything on disk and may
    // take it over at once, even while this process still runs. Nothing is
    // kept after it. Also done by the destructor.
    void Finish();
    // The result changed (its activity was taken): written again, awaited
    // as Keep's write is.
    void Update(UploadStep& step);
    // Whether the last write of the step's record (Keep, Update) was
    // performed: its record on disk says what the step's next request does,
    // so that a start after a crash at any moment sends that request again
    // rather than judging the result anew. True as well when the write
    // failed (the result then goes on in memory, with its log line) or the
    // spool is not in use.
    bool Written(const UploadStep& step) const;
    // `window` gets `message` once that write was performed (one wake-up a
    // window, for the earliest write it waits for).
    void WakeWhenWritten(const UploadStep& step, WindowHandle window, unsigned message);
    // The server took it, or it is dropped: its file goes.
    void Drop(const UploadStep& step);
    void Drop(const std::string& recordName);
    // The server took its activity result: remembered as the newest taken
    // of its visit activity unless a newer one was.
    void NoteTaken(const UploadStep& step);
    // At the stop: the result waits for the next start. Written when it is
    // not on disk yet; a log line says it is kept, or lost when it cannot be
    // written.
    void LeftForNextStart(const UploadStep& step);

    // Any thread: the server took a result of this visit activity
    // (VisitActivityKey) before this run, as the folder's taken-last memory
    // says (read at the start and with each read of the hand-over).
    bool TakenBefore(const std::string& activityKey) const { return takenActivities_.Holds(activityKey); }

    bool InUse() const;
    const std::filesystem::path& Folder() const { return folder_; }

private:
    class Worker;
    void OnRecovered();
    void OnWritten();
    struct WrittenWaiter {
        std::uint64_t Write = 0;
        WindowHandle Window = NullWindow;
        unsigned Message = 0;
    };
    // Named and queued for the disk: its name, or "" and why not.
    std::string Queued(UploadStep& step, std::string& why);

    std::filesystem::path folder_;
    RecoveredHandler recovered_;
    // Outlives the worker, which reads and writes it.
    AcknowledgedResults acknowledged_;
    kept::TakenActivities takenActivities_;
    WindowHandle window_ = NullWindow;
    // Main thread: the links waiting for a write (one entry a window).
    std::vector<WrittenWaiter> writtenWaiters_;
    std::unique_ptr<Worker> worker_;
    // After the worker, whose progress it asks.
    HandOver handOver_;
    // A read of the folder for the hand-over, numbered as HandOver asks.
    void QueueRead(std::uint64_t read);
    // Once the stop is over (ended, refused), the spool's looks after its
    // reads end too.
    void UnwatchOnceOver();
    bool finished_ = false;
};
