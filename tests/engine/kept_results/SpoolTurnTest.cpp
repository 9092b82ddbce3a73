// How the spool's thread orders what reaches the disk when many results
// come at once (a spinning class's end): every record first, then each
// memory in one write, then the removals, seen as the folder's events; and
// a record queued while a memory is written (or a record removed) waits for
// that write alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/kept_results/TakenLast.h"
#include "platform/messages/Messages.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFrame = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";

// What happened to which name in the folder, in order.
struct Event {
    enum KindOf { Renamed, Written, Removed } Kind;
    std::string Name;
};

std::vector<Event> ReadEvents(int fd) {
    std::vector<Event> events;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd poll{fd, POLLIN, 0};
        if (::poll(&poll, 1, 0) <= 0) {
            return events;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return events;
        }
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            const std::string name = event->len > 0 ? event->name : "";
            if (event->mask & IN_MOVED_TO) {
                events.push_back({Event::Renamed, name});
            } else if (event->mask & IN_CLOSE_WRITE) {
                events.push_back({Event::Written, name});
            } else if (event->mask & IN_DELETE) {
                events.push_back({Event::Removed, name});
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
}

bool IsRecord(const std::string& name) { return name.ends_with(kept::kRecordSuffix) && name[0] != '.'; }

// A result of machine 0101 on a port of its own, acknowledged now.
UploadStep MachineResult(const std::string& what, int port) {
    UploadStep step;
    step.What = what;
    step.Machine = "0101";
    step.Port = "ttyUSB" + std::to_string(port);
    step.AcknowledgedAtMs = WallClockMs();
    step.Order = NextUploadOrder();
    return step;
}

// The folder of kept results under a new `root`.
fs::path NewFolder(const fs::path& root) {
    fs::remove_all(root);
    const fs::path folder = root / kKeptResultsFolderName;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

// 36 bikes send within a second while another program holds the folder's
// turn (one write of a memory at most): the results queue meanwhile. Once
// the turn is free, each record is on disk before any memory is written
// for them, each memory is written once for all of them, and no record
// leaves before its taken entry and its identity are on disk.
TEST(SpoolTurn, AClassEndIsWrittenRecordsFirstThenEachMemoryOnceThenTheRemovals) {
    constexpr int kBikes = 36;
    const fs::path root = fs::temp_directory_path() / ("kelvo-turn-" + std::to_string(::getpid()));
    const fs::path folder = NewFolder(root);
    auto spool = std::make_unique<ResultSpool>(KeptResultsPlace(folder), [](std::vector<UploadStep>) {});
    UploadStep first;
    first.Machine = "0101";
    first.Port = "ttyUSB99";
    first.ResultFrame = kFrame;
    ASSERT_FALSE(spool->AcknowledgedBeforeOrRemember(first)) << "the folder read at the start";

    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto otherProgram = std::make_unique<kept::FolderTurn>(folderFd, 0ms);
    ASSERT_TRUE(otherProgram->Held());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    UploadStep earlier = first;
    earlier.ActivityPath = "1/";
    spool->NoteTaken(earlier);  // its write waits for the turn
    std::this_thread::sleep_for(200ms);

    std::vector<std::string> records;
    for (int bike = 0; bike < kBikes; ++bike) {
        UploadStep step = MachineResult("bike " + std::to_string(bike), bike);
        step.ResultFrame = kFrame;
        step.FrameProtocol = 2;
        ASSERT_FALSE(spool->AcknowledgedBeforeOrRemember(step));
        step.RecordName = spool->KeepAcknowledged(step);
        ASSERT_FALSE(step.RecordName.empty());
        records.push_back(step.RecordName);
        step.ResultFrame.clear();
        step.ActivityPath = std::to_string(100 + bike) + "/";
        step.ActivityBody = R"({"status":"F"})";
        spool->Keep(step);
        spool->NoteTaken(step);
        spool->Drop(step);
    }
    otherProgram.reset();

    std::vector<Event> events;
    const auto removed = [&] {
        int count = 0;
        for (const Event& event : events) {
            count += event.Kind == Event::Removed && IsRecord(event.Name);
        }
        return count;
    };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         removed() < kBikes && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        for (Event& event : ReadEvents(watch)) {
            events.push_back(std::move(event));
        }
    }
    ::close(watch);
    ::close(folderFd);
    spool.reset();
    fs::remove_all(root);
    ASSERT_EQ(removed(), kBikes);

    // From the first record of the class on.
    std::size_t at = 0;
    while (at < events.size() && !(events[at].Kind == Event::Renamed && IsRecord(events[at].Name))) {
        ++at;
    }
    int renamed = 0;
    int takenWrites = 0;
    int acknowledgedWrites = 0;
    for (; at < events.size(); ++at) {
        const Event& event = events[at];
        const bool memory = event.Kind == Event::Written &&
                            (event.Name == "taken-last.journal" || event.Name == "acknowledged.journal");
        if (event.Kind == Event::Renamed && IsRecord(event.Name)) {
            EXPECT_EQ(takenWrites + acknowledgedWrites, 0) << event.Name << " renamed after a memory was written";
            ++renamed;
        } else if (memory) {
            (event.Name == "taken-last.journal" ? takenWrites : acknowledgedWrites)++;
        } else if (event.Kind == Event::Removed && IsRecord(event.Name)) {
            EXPECT_EQ(takenWrites, 1) << event.Name << " removed before its taken entry was on disk";
            EXPECT_EQ(acknowledgedWrites, 1) << event.Name << " removed before its identity was on disk";
        }
    }
    // Queued in one turn, a frame's record and the upload over it reach the
    // disk once, as the upload.
    EXPECT_EQ(renamed, kBikes) << "each record once, as it was last";
    EXPECT_EQ(takenWrites, 1);
    EXPECT_EQ(acknowledgedWrites, 1);
}

// Holds the spool's thread at its next sync (kept::WatchSyncs) of a name
// that ends so, until the test has queued what comes meanwhile.
class SyncHold {
public:
    SyncHold() {
        kept::WatchSyncs([this](const std::string& name) { Seen(name); });
    }
    ~SyncHold() {
        Release({});
        kept::WatchSyncs({});
    }
    SyncHold(const SyncHold&) = delete;
    SyncHold& operator=(const SyncHold&) = delete;

    void At(std::string ending) {
        std::scoped_lock lock(mutex_);
        ending_ = std::move(ending);
    }
    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return held_; });
    }
    // Goes on, and holds the next sync of a name ending in `next` (none
    // when empty).
    void Release(std::string next) {
        {
            std::scoped_lock lock(mutex_);
            held_ = false;
            ending_ = std::move(next);
        }
        changed_.notify_all();
    }

private:
    void Seen(const std::string& name) {
        std::unique_lock lock(mutex_);
        if (ending_.empty() || !name.ends_with(ending_)) {
            return;
        }
        ending_.clear();
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string ending_;
    bool held_ = false;
};

// What a record queued meanwhile must reach the disk before.
enum class Next { IdentitiesMemory, FirstRemoval, LastRemoval };

struct QueuedMeanwhileCase {
    const char* name;
    const char* memory;  // the journal whose sync the record comes during
    // It comes instead while the record queued during that sync is synced
    // in its turn (ahead of the removals).
    bool duringTheRecordAfterIt;
    std::vector<Next> before;
};
void PrintTo(const QueuedMeanwhileCase& c, std::ostream* out) { *out << c.name; }

class RecordQueuedMeanwhile : public testing::TestWithParam<QueuedMeanwhileCase> {};

// A turn writes two taken entries and an identity, then removes the two
// taken results' records; a machine's result comes while the spool's thread
// syncs one of those memories (or the record of one that came so). Its
// record waits for that sync alone: it is on disk before the turn's next
// memory, or its next removal. The turn keeps its own order: the identity
// after its record, the removals after both memories.
TEST_P(RecordQueuedMeanwhile, ReachesTheDiskBeforeTheTurnsNextMemoryOrRemoval) {
    const QueuedMeanwhileCase& c = GetParam();
    const fs::path root = fs::temp_directory_path() / ("kelvo-turn-" + std::to_string(::getpid()) + "-" + c.name);
    const fs::path folder = NewFolder(root);
    auto spool = std::make_unique<ResultSpool>(KeptResultsPlace(folder), [](std::vector<UploadStep>) {});
    const auto result = [](int n) {
        UploadStep step = MachineResult("result " + std::to_string(n), n);
        step.ActivityPath = std::to_string(100 + n) + "/";
        step.ActivityBody = R"({"status":"F"})";
        return step;
    };
    std::vector<UploadStep> taken = {result(1), result(2)};
    ASSERT_FALSE(spool->AcknowledgedBeforeOrRemember(taken[0])) << "the folder read at the start";
    for (UploadStep& step : taken) {
        spool->Keep(step);
        ASSERT_FALSE(step.RecordName.empty());
    }
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !spool->Written(taken.back()) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(spool->Written(taken.back()));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    const std::string recordSync = std::string(kept::kRecordSuffix) + kept::kTempSuffix;
    SyncHold hold;
    // One turn for the taken entries, the identity and the removals: they
    // are queued while the thread syncs a record of its own.
    hold.At(recordSync);
    UploadStep gate = result(3);
    spool->Keep(gate);
    ASSERT_TRUE(hold.WaitHeld());
    UploadStep frame = result(4);
    frame.ActivityPath.clear();
    frame.ActivityBody.clear();
    frame.ResultFrame = kFrame;
    frame.FrameProtocol = 2;
    const std::string identified = spool->KeepAcknowledged(frame);
    ASSERT_FALSE(identified.empty());
    for (const UploadStep& step : taken) {
        spool->NoteTaken(step);
        spool->Drop(step);
    }
    hold.Release(c.memory);
    ASSERT_TRUE(hold.WaitHeld()) << c.memory << " never synced";
    UploadStep late = result(5);
    spool->Keep(late);
    if (c.duringTheRecordAfterIt) {
        hold.Release(recordSync);
        ASSERT_TRUE(hold.WaitHeld()) << "the record that came during " << c.memory << " never synced";
        late = result(6);
        spool->Keep(late);
    }
    hold.Release({});

    std::vector<Event> events;
    const auto at = [&](Event::KindOf kind, const std::string& name) {
        return std::find_if(events.begin(), events.end(),
                            [&](const Event& event) { return event.Kind == kind && event.Name == name; }) -
               events.begin();
    };
    const auto seen = [&](Event::KindOf kind, const std::string& name) {
        return at(kind, name) < static_cast<std::ptrdiff_t>(events.size());
    };
    const auto done = [&] {
        return seen(Event::Renamed, late.RecordName) &&
               std::all_of(taken.begin(), taken.end(),
                           [&](const UploadStep& step) { return seen(Event::Removed, step.RecordName); });
    };
    for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        for (Event& event : ReadEvents(watch)) {
            events.push_back(std::move(event));
        }
    }
    ::close(watch);
    spool.reset();
    fs::remove_all(root);
    ASSERT_TRUE(done());

    const auto firstRemoval = std::min(at(Event::Removed, taken[0].RecordName), at(Event::Removed, taken[1].RecordName));
    const auto lastRemoval = std::max(at(Event::Removed, taken[0].RecordName), at(Event::Removed, taken[1].RecordName));
    const auto lateOnDisk = at(Event::Renamed, late.RecordName);
    for (const Next next : c.before) {
        switch (next) {
            case Next::IdentitiesMemory:
                EXPECT_LT(lateOnDisk, at(Event::Written, "acknowledged.journal")) << "it waited for the identities";
                break;
            case Next::FirstRemoval:
                EXPECT_LT(lateOnDisk, firstRemoval) << "it waited for the turn's removals";
                break;
            case Next::LastRemoval:
                EXPECT_LT(lateOnDisk, lastRemoval) << "it waited for the turn's last removal";
                break;
        }
    }
    EXPECT_LT(at(Event::Written, "taken-last.journal"), firstRemoval) << "removed before its taken entry was on disk";
    EXPECT_LT(at(Event::Written, "acknowledged.journal"), firstRemoval)
        << "removed before the turn's identities were on disk";
    EXPECT_LT(at(Event::Renamed, identified), at(Event::Written, "acknowledged.journal"))
        << "an identity on disk before its record";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RecordQueuedMeanwhile,
    testing::Values(
        QueuedMeanwhileCase{"during_the_taken_entries", "taken-last.journal", false,
                            {Next::IdentitiesMemory, Next::FirstRemoval}},
        QueuedMeanwhileCase{"during_the_identities", "acknowledged.journal", false, {Next::FirstRemoval}},
        // Written ahead of the removals, it holds the first one back; one
        // that comes during its sync goes between the two.
        QueuedMeanwhileCase{"during_the_record_before_the_removals", "acknowledged.journal", true,
                            {Next::LastRemoval}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
