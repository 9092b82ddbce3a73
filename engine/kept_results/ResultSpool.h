// Results acknowledged to a machine, kept on disk until the server took
// them, so that a stop, a crash or a power cut loses none: a spool folder
// beside the settings file ("Kept results"), one file per result (its
// activity PUT and the visit PUT that follows it), written whole to a
// temporary name, synced and renamed into place, replaced when only the
// visit PUT is left and removed once the server took it. The settings file
// in use is settled (copied into the settings folder) before the folder is
// chosen; what a start left beside the program's own settings file before
// that is taken over like an ended program's records.
//
// The folder is the program's own: it belongs to the program's user and
// nobody else may write it (a looser one is tightened to 0700; one of
// another user is refused, results then stay in memory with a log line,
// and the thread sleeps until the stop). Records are 0600, and every record
// and lock is reached through the folder's descriptor without following a
// link: a record that is a link, no regular file or a file with another
// link is set aside unread, and a rename replaces a planted link itself,
// never the file behind it. What is in the folder is input: a record's paths
// must be of the program's form, and names and fields reach log lines
// masked.
//
// A write that fails (disk full, folder gone or not writable) is tried
// again on a back-off of its own until it is written or the server took the
// result; a folder that is gone is made again, and what this program holds
// is written into it again. A removal that cannot be done (the folder or the
// lock cannot be had again) is tried again on the same back-off. At the stop, each result left for the next start
// is written when it is not on disk yet, and a log line says whether it is
// kept on disk or lost.
//
// One program owns a record at a time. Each running program holds a lock
// file of its own in the folder (flock, for its lifetime) and names its
// records after it; it checks that the lock file is still its own before it
// writes and now and then, and takes it again when it is gone. A program's
// name carries its process id, start time and boot: a program that still
// runs is never taken over, whatever became of its lock file. Records of a
// program whose lock is free (it has ended, however) or is no regular file
// are taken over by
// renaming each into the taker's own name - a rename of one file succeeds
// only once - then read and handed to the main thread, oldest first. Those
// of a program seen running whose lock file went are left to it for a while,
// so that it can take its lock again. The folder is looked at again every so
// often, busy or not, so that what a program still stopping (or one run
// beside this one) leaves behind is taken over without waiting for the next
// start. A complete record an ended program left under its temporary name
// (killed between sync and rename) is taken over too; a cut one is removed.
//
// Beside the records, "taken-last.json" remembers, for the retry horizon,
// the newest result of each visit activity the server took (through any
// program): an older one taken over later, or that very one (the same
// order), is dropped with a log line (its visit update still goes when it
// has one), so the server ends with the newest and takes none twice.
// "taken-beside.json" names the records taken over from beside the
// program's own settings file that could not be removed there, so that each
// is taken over once. Stamps
// are the wall clock's: one more than a minute ahead of the clock proves no
// order (nothing is dropped on it), and an entry or record stamped ahead
// counts its age from when it was read.
//
// A record that cannot be read (cut short, garbled, too big) is set aside
// (renamed to "<name>.damaged") with a log line; one older than the retry
// horizon is removed with a log line naming it. The number of records and
// the size of one are bounded; a result beyond them is still tried in
// memory (a log line says so).
//
// The disk is only touched on the spool's own thread: the main thread
// queues writes and removals (those of one record stay in order) and is
// handed what was taken over through its message loop. Keep, Update, Drop,
// NoteTaken and LeftForNextStart are main thread only.
//
// Where each part lives: the record's text and the files' names in
// KeptRecord, the folder reached without links in KeptFolder, the locks and
// whose records may be taken over in KeptLocks, the taken-last memory in
// TakenLast, the thread's queue and writes in ResultSpoolWorker, its taking
// over in ResultSpoolTakeover.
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

#include "engine/kept_results/KeptRecord.h"
#include "engine/server/UploadStep.h"
#include "platform/messages/Messages.h"

// The folder's name, beside the settings file in use.
inline constexpr const char* kKeptResultsFolderName = "Kept results";
// A kept result older than this is dropped at the next start: the span of
// the uploads' own retries (UploadRetryPolicy tries for about a day).
inline constexpr std::chrono::hours kKeptResultHorizon{24};

struct ResultSpoolLimits {
    std::size_t MaxRecords = 10000;
    std::size_t MaxRecordBytes = 1024 * 1024;
    // Writes waiting for the disk; a result beyond is tried in memory only.
    std::size_t MaxQueuedWrites = 4096;
    std::chrono::milliseconds Horizon = kKeptResultHorizon;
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
    ResultSpool(KeptResultsPlace place, RecoveredHandler recovered, ResultSpoolLimits limits = {});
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
    // in use or full (it then stays in memory only, with a log line).
    void Keep(UploadStep& step);
    // The result changed (its activity was taken): written again.
    void Update(const UploadStep& step);
    // The server took it, or it is dropped: its file goes.
    void Drop(const UploadStep& step);
    // The server took its activity result: remembered as the newest taken
    // of its visit activity unless a newer one was.
    void NoteTaken(const UploadStep& step);
    // At the stop: the result waits for the next start. Written when it is
    // not on disk yet; a log line says it is kept, or lost when it cannot be
    // written.
    void LeftForNextStart(const UploadStep& step);

    bool InUse() const;
    const std::filesystem::path& Folder() const { return folder_; }

private:
    class Worker;
    void OnRecovered();

    std::filesystem::path folder_;
    RecoveredHandler recovered_;
    WindowHandle window_ = NullWindow;
    std::unique_ptr<Worker> worker_;
};
