// The repeat limiter of log lines, with time passed in; the journal's
// priority prefixes and the test of JOURNAL_STREAM.
#include "platform/log/RepeatedFailure.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Log.h"

namespace {

using namespace std::chrono_literals;
using Clock = RepeatedFailureLog::Clock;

// One call to the limiter: the time since the start, a failure kind or nullptr for a success, and
// the line it must return, or nullptr for silence.
struct Event {
    std::chrono::seconds at;  // since the start
    const char* kind;         // nullptr: it worked
    const char* expected;     // the line logged, nullptr: none
};

struct LimiterCase {
    const char* what;
    std::vector<Event> events;
};

TEST(RepeatedFailureLog, LogsTheFirstThenOnceAMinuteWithACountAndTheEndOnce) {
    // In the first case, the line at 60 s counts the repeats at 1 s, 59 s and 60 s since the last
    // logged line (3), and all failures so far (4). At 120 s it counts the ones at 61 s and 120 s
    // (2), with 6 in all.
    const LimiterCase cases[] = {
        {"repeats: the first, then one line a minute with the count",
         {{0s, "down", "down"},
          {1s, "down", nullptr},
          {59s, "down", nullptr},
          {60s, "down", "down (again 3 times in 1 min; 4 times in all since it began 1 min ago)"},
          {61s, "down", nullptr},
          {120s, "down", "down (again 2 times in 1 min; 6 times in all since it began 2 min ago)"}}},
        {"the end of a run is said once, with how long it lasted",
         {{0s, "down", "down"},
          {5s, "down", nullptr},
          {10s, nullptr, "works (after failing 2 times in 10 s)"},
          {11s, nullptr, nullptr}}},
        {"a success without a failure before says nothing", {{0s, nullptr, nullptr}, {1s, nullptr, nullptr}}},
        {"another kind of failure is news: logged at once, its count new",
         {{0s, "down", "down"},
          {1s, "refused", "refused"},
          {2s, "refused", nullptr},
          {62s, "refused", "refused (again 2 times in 1 min 1 s; 3 times in all since it began 1 min 1 s ago)"}}},
        {"the same failure after an end starts a new run",
         {{0s, "down", "down"},
          {1s, nullptr, "works (after failing 1 time in 1 s)"},
          {2s, "down", "down"},
          {3s, "down", nullptr}}},
        {"failures far apart are each logged, with the one before counted",
         {{0s, "down", "down"},
          {3600s, "down", "down (again 1 time in 1 h; 2 times in all since it began 1 h ago)"},
          {3720s, "down", "down (again 1 time in 2 min; 3 times in all since it began 1 h 2 min ago)"}}},
    };
    // The default time point is the clock's epoch. Only offsets from it matter, so every case runs
    // on fully controlled time.
    const Clock::time_point start{};
    for (const LimiterCase& c : cases) {
        SCOPED_TRACE(c.what);
        RepeatedFailureLog log;
        for (const Event& event : c.events) {
            SCOPED_TRACE("at " + std::to_string(event.at.count()) + " s");
            const std::optional<std::string> line =
                event.kind != nullptr ? log.Failed(event.kind, event.kind, start + event.at)
                                      : log.Succeeded("works", start + event.at);
            if (event.expected == nullptr) {
                // The streamed *line is evaluated only when the expectation fails, which means
                // only when line holds a value.
                EXPECT_FALSE(line.has_value()) << *line;
            } else {
                ASSERT_TRUE(line.has_value());
                EXPECT_EQ(*line, event.expected);
            }
            // Failing() must follow the last call, including silent ones: true after any failure,
            // false after any success.
            EXPECT_EQ(log.Failing(), event.kind != nullptr);
        }
    }
}

TEST(RepeatedFailureLog, DurationsReadAsPeopleSayThem) {
    const struct {
        std::chrono::seconds duration;
        const char* expected;
    } cases[] = {
        {0s, "0 s"},          {59s, "59 s"},        {60s, "1 min"},           {61s, "1 min 1 s"},
        {3599s, "59 min 59 s"}, {3600s, "1 h"},     {3660s, "1 h 1 min"},     {90061s, "25 h 1 min"},
    };
    // Seconds show only below an hour, and hours are not rolled into days, so 90061 s reads "25 h
    // 1 min".
    for (const auto& c : cases) {
        EXPECT_EQ(DurationText(c.duration), c.expected) << c.duration.count();
    }
}

// These are the syslog priorities for error, warning, informational and debug, in the
// angle-bracket form the systemd journal reads at the start of a line.
TEST(JournalPrefix, EachLevelItsSyslogPriority) {
    EXPECT_EQ(JournalPriorityPrefix(LogLevel::Error), "<3>");
    EXPECT_EQ(JournalPriorityPrefix(LogLevel::Warning), "<4>");
    EXPECT_EQ(JournalPriorityPrefix(LogLevel::Info), "<6>");
    EXPECT_EQ(JournalPriorityPrefix(LogLevel::Debug), "<7>");
}

TEST(JournalPrefix, OnlyTheStreamJournalStreamNames) {
    char path[] = "/tmp/journal-stream-XXXXXX";
    // mkstemp gives a real descriptor. After unlink it stays open with a device and inode that
    // fstat reports, which a matching "device:inode" value must name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    const std::string device = std::to_string(static_cast<unsigned long long>(info.st_dev));
    const std::string inode = std::to_string(static_cast<unsigned long long>(info.st_ino));
    const struct {
        const char* what;
        std::string value;
        bool journal;
    } cases[] = {
        {"the stream's device and inode", device + ":" + inode, true},
        {"unset", "(null)", false},
        {"another inode", device + ":" + std::to_string(info.st_ino + 1), false},
        {"another device", std::to_string(info.st_dev + 1) + ":" + inode, false},
        {"empty", "", false},
        {"no inode", device + ":", false},
        {"trailing text", device + ":" + inode + "x", false},
        {"not numbers", "a:b", false},
    };
    for (const auto& c : cases) {
        // The "(null)" case stands for an unset variable and is passed as a null pointer.
        const char* value = c.value == "(null)" ? nullptr : c.value.c_str();
        EXPECT_EQ(IsJournalStream(value, fd), c.journal) << c.what;
    }
    close(fd);
    // After close, the descriptor no longer names the file, so even the matching value must give
    // false.
    EXPECT_FALSE(IsJournalStream((device + ":" + inode).c_str(), fd)) << "a closed descriptor";
}

}  // namespace
