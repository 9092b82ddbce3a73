// Results acknowledged to a machine, kept on disk until the server took
// them, so that a stop, a crash or a power cut loses none: a spool folder
// beside the settings file ("Kept results"), one file per result (its
// activity PUT and the visit PUT that follows it), written whole to a
// temporary name, synced and renamed into place, replaced when only the
// visit PUT is left and removed once the server took it.
//
// One program owns a record at a time. Each running program holds a lock
// file of its own in the folder (flock, for its lifetime) and names its
// records after it. Records of a program whose lock is free (it has ended,
// however) are taken over by renaming each into the taker's own name - a
// rename of one file succeeds only once - then read and handed to the main
// thread, oldest first. The folder is looked at again now and then, so that
// what a program still stopping (or one run beside this one) leaves behind
// is taken over without waiting for the next start.
//
// A record that cannot be read (cut short, garbled, too big) is set aside
// (renamed to "<name>.damaged") with a log line; one older than the retry
// horizon is removed with a log line naming it. The number of records and
// the size of one are bounded; a result beyond them is still tried in
// memory (a log line says so).
//
// The disk is only touched on the spool's own thread: the main thread
// queues writes and removals (those of one record stay in order) and is
// handed what was taken over through its message loop. Keep, Update and
// Drop are main thread only.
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
    // How often the folder is looked at again for what ended programs left.
    std::chrono::milliseconds RescanEvery{10000};
};

// A record's text, and its reading: none (with the reason) for a text that
// is no complete record.
std::string EncodeUploadRecord(const UploadStep& step);
std::optional<UploadStep> DecodeUploadRecord(std::string_view text, std::string& why);

class ResultSpool {
public:
    using RecoveredHandler = std::function<void(std::vector<UploadStep>)>;

    // Makes the folder when missing (mode 0700, 0770 beside a group-shared
    // settings file), takes this program's lock and starts the spool's
    // thread, which takes over the records of programs that have ended and
    // hands them to `recovered` on the main thread. When the folder cannot
    // be used, a log line says so and results are kept in memory only.
    ResultSpool(std::filesystem::path folder, RecoveredHandler recovered, ResultSpoolLimits limits = {});
    // Writes and removes what is queued, then lets the lock go: what is left
    // is the next program's.
    ~ResultSpool();
    ResultSpool(const ResultSpool&) = delete;
    ResultSpool& operator=(const ResultSpool&) = delete;

    // The folder beside the settings file in use (the link's target when it
    // is a symbolic link).
    static std::filesystem::path FolderBesideSettings();

    // A new result: named (RecordName) and written, unless the spool is not
    // in use or full (it then stays in memory only, with a log line).
    void Keep(UploadStep& step);
    // The result changed (its activity was taken): written again.
    void Update(const UploadStep& step);
    // The server took it, or it is dropped: its file goes.
    void Drop(const UploadStep& step);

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
