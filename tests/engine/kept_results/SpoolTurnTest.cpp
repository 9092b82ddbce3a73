// How the spool's thread orders what reaches the disk when many results
// come at once (a spinning class's end): every record first, then each
// memory in one write, then the removals, seen as the folder's events.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

// 36 bikes send within a second while another program holds the folder's
// turn (one write of a memory at most): the results queue meanwhile. Once
// the turn is free, each record is on disk before any memory is written
// for them, each memory is written once for all of them, and no record
// leaves before its taken entry and its identity are on disk.
TEST(SpoolTurn, AClassEndIsWrittenRecordsFirstThenEachMemoryOnceThenTheRemovals) {
    constexpr int kBikes = 36;
    const fs::path root = fs::temp_directory_path() / ("kelvo-turn-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path folder = root / kKeptResultsFolderName;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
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
        UploadStep step;
        step.What = "bike " + std::to_string(bike);
        step.Machine = "0101";
        step.Port = "ttyUSB" + std::to_string(bike);
        step.AcknowledgedAtMs = WallClockMs();
        step.Order = NextUploadOrder();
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

}  // namespace
