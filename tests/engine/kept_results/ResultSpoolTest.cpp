// Results kept on disk: the record's text and its reading, the files a
// spool writes, replaces and removes, the take-over of what an ended
// program left (damaged records set aside, old ones dropped, the order
// kept, records left under a temporary name), the lock that keeps a running
// program's records its own even when its file goes, the folder's rules
// (links never followed, its mode), writes tried again until the disk takes
// them, the newest taken result remembered across programs, the bounds, and
// the syncs that keep each write, rename and removal over a power cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptLocks.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/kept_results/ResultSpoolTakeover.h"
#include "engine/kept_results/TakenLast.h"
#include "platform/json/Json.h"
#include "platform/messages/Messages.h"
#include "platform/paths/Paths.h"
#include "tests/support/disk/SmallDisk.h"
#include "tests/support/log/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDeadline = 10s;

UploadStep Step(std::uint64_t order, bool visit = true) {
    UploadStep step;
    step.What = "card ******4d at machine 0101, visit activity " + std::to_string(order) + " of visit 5001";
    step.ActivityPath = std::to_string(order) + "/";
    step.ActivityBody = R"({"status":"F","note":"Zoë"})";
    step.VisitFollows = visit;
    if (visit) {
        step.VisitPath = "5001/";
        step.VisitBody = R"({"status":"C"})";
    }
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    step.AcknowledgedAtMs = WallClockMs();
    step.Order = order;
    return step;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Names(const fs::path& folder, const std::string& ending) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the spool's thread syncs (kept::WatchSyncs), in order, with the
// folder's names at that moment. It can hold the thread at its next sync of
// a record, so that what a test queues meanwhile waits for one turn.
class SyncLog {
public:
    struct Sync {
        std::string Name;  // the temporary file's, or "." for the folder
        std::set<std::string> Folder;
        bool Settled = false;  // what the probe said then
    };

    explicit SyncLog(fs::path folder) : folder_(std::move(folder)) {
        kept::WatchSyncs([this](const std::string& name) { Seen(name); });
    }
    ~SyncLog() {
        Release();
        kept::WatchSyncs({});
    }
    SyncLog(const SyncLog&) = delete;
    SyncLog& operator=(const SyncLog&) = delete;

    // The next sync of a record waits for Release.
    void HoldNext() {
        std::scoped_lock lock(mutex_);
        hold_ = true;
    }
    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [this] { return held_; });
    }
    void Release() {
        {
            std::scoped_lock lock(mutex_);
            hold_ = false;
            held_ = false;
        }
        changed_.notify_all();
    }
    // Asked at each sync from now on (on the spool's thread); none asked
    // after Probe({}).
    void Probe(std::function<bool()> settled) {
        std::scoped_lock lock(mutex_);
        settled_ = std::move(settled);
    }
    std::vector<Sync> Syncs() const {
        std::scoped_lock lock(mutex_);
        return syncs_;
    }

private:
    void Seen(const std::string& name) {
        Sync sync{name, {}, false};
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder_, error)) {
            sync.Folder.insert(entry.path().filename().string());
        }
        std::unique_lock lock(mutex_);
        sync.Settled = settled_ && settled_();
        syncs_.push_back(std::move(sync));
        // A record's, not a memory's (a journal's sync is told too).
        if (hold_ && name.ends_with(std::string(kept::kRecordSuffix) + kept::kTempSuffix)) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
        }
    }

    const fs::path folder_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Sync> syncs_;
    std::function<bool()> settled_;
    bool hold_ = false;
    bool held_ = false;
};

std::string TemporaryOf(const std::string& record) { return "." + record + kept::kTempSuffix; }

// The name the spool gives the record `after` records past `record`.
std::string RecordAfter(const std::string& record, int after) {
    const std::size_t dash = record.rfind('-');
    const int number = std::stoi(record.substr(dash + 1));
    return record.substr(0, dash + 1) + std::to_string(number + after) + kept::kRecordSuffix;
}

// ------------------------------------------------------------ record text

struct RoundTripCase {
    const char* name;
    LinkServer server;
    bool visit;
    bool activityTaken;
};

class RecordRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RecordRoundTrip, ReadsBackWhatWasWritten) {
    UploadStep step = Step(1234567890123ULL, GetParam().visit);
    step.Server = GetParam().server;
    step.ActivityTaken = GetParam().activityTaken;
    step.PortDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3";
    step.Attempts = 37;
    step.Identity = "0123456789abcdef 0101 " + std::string(64, 'e');
    std::string why;
    const std::optional<UploadStep> read = DecodeUploadRecord(EncodeUploadRecord(step), why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->What, step.What);
    EXPECT_EQ(read->Server, step.Server);
    EXPECT_EQ(read->ActivityPath, step.ActivityPath);
    EXPECT_EQ(read->ActivityBody, step.ActivityBody);
    EXPECT_EQ(read->VisitFollows, step.VisitFollows);
    EXPECT_EQ(read->VisitPath, step.VisitPath);
    EXPECT_EQ(read->VisitBody, step.VisitBody);
    EXPECT_EQ(read->ActivityTaken, step.ActivityTaken);
    EXPECT_EQ(read->Machine, step.Machine);
    EXPECT_EQ(read->Port, step.Port);
    EXPECT_EQ(read->PortDevice, step.PortDevice);
    EXPECT_EQ(read->AcknowledgedAtMs, step.AcknowledgedAtMs);
    EXPECT_EQ(read->Order, step.Order);
    EXPECT_EQ(read->Attempts, step.Attempts);
    EXPECT_EQ(read->Identity, step.Identity);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordRoundTrip,
                         testing::Values(RoundTripCase{"primary_with_visit", LinkServer::Primary, true, false},
                                         RoundTripCase{"primary_visit_left", LinkServer::Primary, true, true},
                                         RoundTripCase{"second_activity_only", LinkServer::Secondary, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadRecordCase {
    const char* name;
    std::string text;
};

void PrintTo(const BadRecordCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class BadRecord : public testing::TestWithParam<BadRecordCase> {};

TEST_P(BadRecord, IsNoRecord) {
    std::string why;
    EXPECT_FALSE(DecodeUploadRecord(GetParam().text, why));
    EXPECT_FALSE(why.empty());
}

std::string Good() { return EncodeUploadRecord(Step(42)); }

std::string Without(const std::string& key) {
    JsonNode node = ParseJson(Good());
    node.erase(key);
    return node.dump();
}

std::string With(const std::string& key, const JsonNode& value) {
    JsonNode node = ParseJson(Good());
    node[key] = value;
    return node.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRecord,
    testing::Values(BadRecordCase{"empty", ""}, BadRecordCase{"cut_short", Good().substr(0, Good().size() / 2)},
                    BadRecordCase{"garbled", "\x01\x02 not a record"}, BadRecordCase{"an_array", "[1,2]"},
                    BadRecordCase{"no_format", Without("kept result")},
                    BadRecordCase{"other_format", With("kept result", 2)},
                    BadRecordCase{"no_activity_body", Without("activity body")},
                    BadRecordCase{"empty_activity_path", With("activity path", "")},
                    BadRecordCase{"activity_path_with_a_line_break", With("activity path", "7/ HTTP/1.1\r\nX-Forged: 1")},
                    BadRecordCase{"activity_path_with_a_blank", With("activity path", "7 /")},
                    BadRecordCase{"activity_path_up_a_folder", With("activity path", "../7/")},
                    BadRecordCase{"activity_path_of_a_word", With("activity path", "users/")},
                    BadRecordCase{"visit_path_with_a_line_break", With("visit path", "5001/\n")},
                    BadRecordCase{"visit_path_without_its_end", With("visit path", "5001")},
                    BadRecordCase{"port_device_no_text", With("port device", 12)},
                    BadRecordCase{"no_order", Without("order")},
                    BadRecordCase{"negative_order", With("order", -1)},
                    // Stamps no clock of ours can have written.
                    BadRecordCase{"acknowledged_at_the_lowest_integer",
                                  With("acknowledged", std::numeric_limits<std::int64_t>::min())},
                    BadRecordCase{"acknowledged_before_1970", With("acknowledged", -1)},
                    BadRecordCase{"acknowledged_at_the_highest_integer",
                                  With("acknowledged", std::numeric_limits<std::int64_t>::max())},
                    BadRecordCase{"order_at_the_highest_integer",
                                  With("order", std::numeric_limits<std::uint64_t>::max())},
                    BadRecordCase{"unknown_server", With("server", "third")},
                    BadRecordCase{"visit_path_without_body", Without("visit body")},
                    BadRecordCase{"taken_without_visit",
                                  [] {
                                      UploadStep step = Step(1, false);
                                      JsonNode node = ParseJson(EncodeUploadRecord(step));
                                      node["activity taken"] = true;
                                      return node.dump();
                                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordText, ARecordWrittenBeforeThePortDeviceWasKeptStillReads) {
    std::string why;
    const std::optional<UploadStep> read = DecodeUploadRecord(Without("port device"), why);
    ASSERT_TRUE(read) << why;
    EXPECT_TRUE(read->PortDevice.empty());
    EXPECT_EQ(read->Port, "ttyUSB0");
}

// The identity a result was acknowledged under, as a record names it: one of
// another shape is no identity, and the record is whole all the same (only a
// copy of the result would not be known by it).
TEST(RecordText, AnIdentityOfAnotherShapeIsNoneAndTheRecordStillReads) {
    struct Case {
        const char* what;
        nlohmann::json identity;
        std::string read;
    };
    const std::string digest = "0123456789abcdef 0101 " + std::string(64, 'a');
    const Case cases[] = {
        {"as written", digest, digest},
        {"none (an older program's record)", nullptr, ""},
        {"a number", 12, ""},
        {"a control character", "0123\n0101", ""},
        {"a byte beyond ASCII", "0123\xc3\xa9 0101", ""},
        {"longer than any identity", std::string(257, 'a'), ""},
        {"at the longest", std::string(256, 'a'), std::string(256, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json record = nlohmann::json::parse(EncodeUploadRecord(Step(5)));
        if (!c.identity.is_null()) {
            record["acknowledged as"] = c.identity;
        }
        std::string why;
        const std::optional<UploadStep> read = DecodeUploadRecord(record.dump(), why);
        ASSERT_TRUE(read) << why;
        EXPECT_EQ(read->Identity, c.read);
    }
}

// The count of tries a record keeps: one written before it was kept, or of
// another shape, reads as no tries yet (more tries, never a result set
// aside for its count); a planted huge one cannot overflow the count.
struct TriesCase {
    const char* name;
    std::string text;
    int tries;
};

void PrintTo(const TriesCase& c, std::ostream* out) { *out << c.name; }

class RecordTries : public testing::TestWithParam<TriesCase> {};

TEST_P(RecordTries, ReadAsTheCountTheResultGoesOnFrom) {
    std::string why;
    const std::optional<UploadStep> read = DecodeUploadRecord(GetParam().text, why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->Attempts, GetParam().tries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordTries,
    testing::Values(TriesCase{"written_before_tries_were_kept", Without("tries"), 0},
                    TriesCase{"none_yet", With("tries", 0), 0}, TriesCase{"some", With("tries", 57), 57},
                    TriesCase{"one_before_the_last", With("tries", 99), 99},
                    TriesCase{"more_than_a_policy_gives", With("tries", 250), 250},
                    TriesCase{"negative", With("tries", -3), 0}, TriesCase{"a_fraction", With("tries", 2.5), 0},
                    TriesCase{"text", With("tries", "12"), 0}, TriesCase{"null", With("tries", nullptr), 0},
                    TriesCase{"huge", With("tries", std::numeric_limits<std::uint64_t>::max()),
                              kept::kMostTriesRead}),
    [](const auto& info) { return std::string(info.param.name); });

// An older program reads a record of this one: the count is a field it
// does not know, and every field it knows is where it was.
TEST(RecordText, ARecordWithItsTriesHasEveryFieldAnOlderProgramReads) {
    UploadStep step = Step(42);
    step.Attempts = 12;
    const JsonNode written = ParseJson(EncodeUploadRecord(step));
    // The same step without its count, stamped at the same moment.
    step.Attempts = 0;
    JsonNode older = ParseJson(EncodeUploadRecord(step));
    older.erase("tries");
    JsonNode withoutTries = written;
    withoutTries.erase("tries");
    EXPECT_EQ(withoutTries, older);
    EXPECT_EQ(written["kept result"], 1) << "the format an older program checks";
}

// What is shown in log lines comes back masked: an escape sequence cannot
// clear a terminal, a line break cannot forge a line.
TEST(RecordText, FieldsShownInLogLinesHaveTheirControlCharactersMasked) {
    UploadStep step = Step(3);
    step.What = "card ******4d at machine 01\x1b[2J\nFORGED line";
    step.Machine = "01\r01";
    step.Port = "ttyUSB0\n";
    step.PortDevice = "/sys/x\t";
    std::string why;
    const std::optional<UploadStep> read = DecodeUploadRecord(EncodeUploadRecord(step), why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->What, "card ******4d at machine 01?[2J?FORGED line");
    EXPECT_EQ(read->Machine, "01?01");
    EXPECT_EQ(read->Port, "ttyUSB0?");
    EXPECT_EQ(read->PortDevice, "/sys/x?");
}

// ------------------------------------------------------------ the spool

class ResultSpoolTest : public testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds a '/': one folder, not two, so
        // that the end removes all of it.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        root_ = fs::temp_directory_path() / ("kelvo-spool-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
        folder_ = root_ / kKeptResultsFolderName;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<ResultSpool> Open(ResultSpoolLimits limits = {}) {
        return std::make_unique<ResultSpool>(
            folder_, [this](std::vector<UploadStep> steps) {
                for (UploadStep& step : steps) {
                    recovered_.push_back(std::move(step));
                }
            },
            limits);
    }

    bool WaitFor(const std::function<bool()>& condition) { return ProcessMessagesUntil(condition, kDeadline); }

    // Records an ended program left: written by a spool that is gone.
    std::vector<std::string> LeaveRecords(const std::vector<UploadStep>& steps) {
        std::vector<std::string> names;
        auto spool = Open();
        for (UploadStep step : steps) {
            spool->Keep(step);
            names.push_back(step.RecordName);
        }
        spool.reset();
        return names;
    }

    // A spool handing what it takes over to `into`.
    std::unique_ptr<ResultSpool> OpenInto(std::vector<UploadStep>& into, ResultSpoolLimits limits = {}) {
        return std::make_unique<ResultSpool>(
            folder_, [&into](std::vector<UploadStep> steps) { into.insert(into.end(), steps.begin(), steps.end()); },
            limits);
    }

    std::vector<std::uint64_t> RecoveredOrders() const {
        std::vector<std::uint64_t> orders;
        for (const UploadStep& step : recovered_) {
            orders.push_back(step.Order);
        }
        return orders;
    }

    fs::path root_;
    fs::path folder_;
    std::vector<UploadStep> recovered_;
};

TEST_F(ResultSpoolTest, KeepsAResultInAPrivateFileReplacesItAndRemovesItOnceTaken) {
    auto spool = Open();
    UploadStep step = Step(7);
    spool->Keep(step);
    ASSERT_FALSE(step.RecordName.empty());
    const fs::path file = folder_ / step.RecordName;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(file); }));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    step.ActivityTaken = true;
    spool->Update(step);
    std::string why;
    ASSERT_TRUE(WaitFor([&] {
        const auto read = DecodeUploadRecord(ReadText(file), why);
        return read && read->ActivityTaken;
    }));

    spool->Drop(step);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(file); }));
    spool.reset();
    EXPECT_TRUE(fs::is_empty(folder_)) << "a program that leaves nothing leaves no lock file either";
}

TEST_F(ResultSpoolTest, TheNextProgramTakesOverWhatWasLeftInTheOrderOfTheResults) {
    // Orders given out of file order: the stamps rule.
    LeaveRecords({Step(30), Step(10), Step(20)});
    ASSERT_EQ(Names(folder_, ".result").size(), 3u);
    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 3; }));
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{10, 20, 30}));
    // They are its own now: it removes them as they are taken.
    for (const UploadStep& step : recovered_) {
        EXPECT_TRUE(fs::exists(folder_ / step.RecordName)) << step.RecordName;
        next->Drop(step);
    }
    next.reset();
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(ResultSpoolTest, DamagedRecordsAreSetAsideWithALineAndTheOthersAreSent) {
    LogCapture log;
    const std::vector<std::string> names = LeaveRecords({Step(1), Step(2), Step(3), Step(4)});
    // Cut short by a power cut; garbled; grown beyond the bound.
    const std::string whole = ReadText(folder_ / names[0]);
    WriteText(folder_ / names[0], whole.substr(0, whole.size() / 3));
    WriteText(folder_ / names[1], std::string("\0\0\0garbage", 10));
    ResultSpoolLimits limits;
    limits.MaxRecordBytes = whole.size() + 100;
    JsonNode big = ParseJson(ReadText(folder_ / names[2]));
    big["activity body"] = std::string(limits.MaxRecordBytes, 'x');
    WriteText(folder_ / names[2], big.dump());

    auto next = Open(limits);
    ASSERT_TRUE(WaitFor([&] { return !recovered_.empty(); }));
    next.reset();
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{4}));
    // Named and set aside by the names the ended program left them under.
    std::vector<std::string> aside{names[0] + ".damaged", names[1] + ".damaged", names[2] + ".damaged"};
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(Names(folder_, ".damaged"), aside);
    int lines = 0;
    for (const std::string& line : log.Lines()) {
        lines += line.find("cannot be read") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(log.Saw("Kept result " + names[i] + " (taken over as ")) << testing::PrintToString(log.Lines());
    }
}

// A record set aside before under the name an ended program left keeps it:
// a second one of that name is set aside under the name this program took.
TEST_F(ResultSpoolTest, ADamagedRecordIsNeverSetAsideOverOneSetAsideBefore) {
    const std::vector<std::string> names = LeaveRecords({Step(1), Step(2)});
    WriteText(folder_ / (names[0] + ".damaged"), "set aside before");
    WriteText(folder_ / names[0], "garbled");

    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return !recovered_.empty(); }));
    next.reset();
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(ReadText(folder_ / (names[0] + ".damaged")), "set aside before");
    EXPECT_EQ(Names(folder_, ".damaged").size(), 2u);
}

// A result is never dropped for its age: refused at closing time, the
// computer off over a weekend or for weeks, it is taken over at the next
// start with the tries it has left, oldest first.
struct KeptAgeCase {
    const char* name;
    std::chrono::milliseconds age;
    int tries;
};

void PrintTo(const KeptAgeCase& c, std::ostream* out) { *out << c.name; }

class KeptOverAShutdown : public ResultSpoolTest, public testing::WithParamInterface<KeptAgeCase> {};

TEST_P(KeptOverAShutdown, IsTakenOverWithTheTriesItHasLeft) {
    LogCapture log;
    const std::int64_t now = WallClockMs();
    const std::int64_t acknowledged = std::max<std::int64_t>(0, now - GetParam().age.count());
    UploadStep old = Step(static_cast<std::uint64_t>(acknowledged) * 1000 + 1);
    old.AcknowledgedAtMs = acknowledged;
    old.Attempts = GetParam().tries;
    UploadStep fresh = Step(NextUploadOrder());
    fresh.ActivityPath = "8/";
    LeaveRecords({fresh, old});
    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 2; })) << testing::PrintToString(log.Lines());
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{old.Order, fresh.Order})) << "oldest first";
    EXPECT_EQ(recovered_[0].Attempts, GetParam().tries);
    EXPECT_EQ(recovered_[0].AcknowledgedAtMs, acknowledged);
    EXPECT_FALSE(log.Saw("dropped")) << testing::PrintToString(log.Lines());
    next.reset();
    EXPECT_EQ(Names(folder_, ".result").size(), 2u) << "both stay for the next start";
}

INSTANTIATE_TEST_SUITE_P(
    Ages, KeptOverAShutdown,
    testing::Values(KeptAgeCase{"just_now", 0ms, 0}, KeptAgeCase{"a_day_less_a_second", 24h - 1s, 3},
                    KeptAgeCase{"a_day_and_a_second", 24h + 1s, 0}, KeptAgeCase{"a_night_25h", 25h, 12},
                    KeptAgeCase{"a_weekend_36h", 36h, 99}, KeptAgeCase{"two_weeks_off", 14 * 24h, 40},
                    KeptAgeCase{"beyond_the_taken_memory", kTakenRememberedFor + 24h, 1},
                    KeptAgeCase{"at_1970", std::chrono::milliseconds(WallClockMs()), 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultSpoolTest, ARunningProgramsResultsAreNotTakenUntilItHasEnded) {
    auto first = Open();
    UploadStep step = Step(5);
    first->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); }));

    ResultSpoolLimits quick;
    quick.RescanEvery = 100ms;
    std::vector<UploadStep> seen;
    auto second = std::make_unique<ResultSpool>(
        folder_, [&](std::vector<UploadStep> steps) { seen.insert(seen.end(), steps.begin(), steps.end()); }, quick);
    ProcessMessagesFor(500ms);
    EXPECT_TRUE(seen.empty()) << "taken from a running program";

    first.reset();
    ASSERT_TRUE(WaitFor([&] { return !seen.empty(); }));
    ProcessMessagesFor(300ms);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Order, 5u);
    EXPECT_EQ(Names(folder_, ".lock").size(), 1u) << "the ended program's lock file is gone";
}

TEST_F(ResultSpoolTest, TwoProgramsStartingTogetherTakeEachRecordOnce) {
    std::vector<UploadStep> steps;
    for (std::uint64_t order = 1; order <= 40; ++order) {
        steps.push_back(Step(order));
    }
    LeaveRecords(steps);
    std::vector<UploadStep> a;
    std::vector<UploadStep> b;
    auto first = std::make_unique<ResultSpool>(folder_, [&](std::vector<UploadStep> s) {
        a.insert(a.end(), s.begin(), s.end());
    });
    auto second = std::make_unique<ResultSpool>(folder_, [&](std::vector<UploadStep> s) {
        b.insert(b.end(), s.begin(), s.end());
    });
    ASSERT_TRUE(WaitFor([&] { return a.size() + b.size() >= 40; }));
    ProcessMessagesFor(300ms);
    std::vector<std::uint64_t> orders;
    for (const auto* list : {&a, &b}) {
        for (const UploadStep& step : *list) {
            orders.push_back(step.Order);
        }
    }
    std::sort(orders.begin(), orders.end());
    std::vector<std::uint64_t> expected;
    for (std::uint64_t order = 1; order <= 40; ++order) {
        expected.push_back(order);
    }
    EXPECT_EQ(orders, expected);
}

TEST_F(ResultSpoolTest, BeyondItsBoundAResultIsTriedInMemoryWithALine) {
    LogCapture log;
    ResultSpoolLimits limits;
    limits.MaxRecords = 2;
    auto spool = Open(limits);
    UploadStep steps[] = {Step(1), Step(2), Step(3)};
    for (UploadStep& step : steps) {
        spool->Keep(step);
    }
    EXPECT_FALSE(steps[1].RecordName.empty());
    EXPECT_TRUE(steps[2].RecordName.empty());
    EXPECT_TRUE(log.Saw("Result of " + steps[2].What + ": not kept on disk")) << testing::PrintToString(log.Lines());
    // Room again once one is taken.
    spool->Drop(steps[0]);
    UploadStep fourth = Step(4);
    spool->Keep(fourth);
    EXPECT_FALSE(fourth.RecordName.empty());
}

TEST_F(ResultSpoolTest, AFolderThatCannotBeMadeLeavesResultsInMemoryWithALine) {
    LogCapture log;
    WriteText(folder_, "a file where the folder belongs");
    auto spool = Open();
    ASSERT_TRUE(WaitFor([&] { return !spool->InUse(); }));
    UploadStep step = Step(1);
    spool->Keep(step);
    EXPECT_TRUE(step.RecordName.empty());
    EXPECT_TRUE(log.Saw("kept in memory only")) << testing::PrintToString(log.Lines());
}

TEST_F(ResultSpoolTest, NoFolderYetIsNothingToDo) {
    auto spool = Open();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_); }));
    ProcessMessagesFor(100ms);
    EXPECT_TRUE(recovered_.empty());
    EXPECT_TRUE(spool->InUse());
}

// ------------------------------------------------------------ links and modes

ResultSpoolLimits Quick() {
    ResultSpoolLimits limits;
    limits.RescanEvery = 100ms;
    limits.WriteRetryFirst = 50ms;
    limits.WriteRetryLongest = 200ms;
    return limits;
}

bool IsLink(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

TEST_F(ResultSpoolTest, ARecordSwappedForALinkWhileItsUploadIsHeldIsReplacedNotWrittenThrough) {
    const fs::path victim = root_ / "victim.txt";
    WriteText(victim, "not the spool's\n");
    auto spool = Open();
    UploadStep step = Step(7);
    spool->Keep(step);
    const fs::path file = folder_ / step.RecordName;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(file); }));
    fs::remove(file);
    fs::create_symlink(victim, file);

    // The activity was taken: only the visit PUT is left, written again.
    step.ActivityTaken = true;
    spool->Update(step);
    std::string why;
    ASSERT_TRUE(WaitFor([&] {
        const auto read = DecodeUploadRecord(IsLink(file) ? "" : ReadText(file), why);
        return read && read->ActivityTaken;
    }));
    EXPECT_EQ(ReadText(victim), "not the spool's\n");
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

struct PlantedCase {
    const char* name;
    std::function<void(const fs::path& record, const fs::path& outside)> plant;
};
void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

class PlantedRecord : public ResultSpoolTest, public testing::WithParamInterface<PlantedCase> {};

// What an ended program left is read without following a link: a link (to
// a file that is no record, or to a good record elsewhere) or a file of
// another kind is set aside unread, with a line.
TEST_P(PlantedRecord, IsSetAsideUnreadWithALine) {
    LogCapture log;
    const std::vector<std::string> names = LeaveRecords({Step(1), Step(2)});
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    WriteText(outside / "elsewhere.result", ReadText(folder_ / names[0]));
    fs::remove(folder_ / names[0]);
    GetParam().plant(folder_ / names[0], outside);

    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return !recovered_.empty(); }));
    ProcessMessagesFor(200ms);
    next.reset();
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(Names(folder_, ".damaged"), (std::vector<std::string>{names[0] + ".damaged"}));
    EXPECT_TRUE(log.Saw("Kept result " + names[0] + " (taken over as ")) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Saw("cannot be read")) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(fs::exists(outside / "elsewhere.result"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedRecord,
    testing::Values(PlantedCase{"link_to_a_system_file",
                                [](const fs::path& record, const fs::path&) { fs::create_symlink("/etc/passwd", record); }},
                    PlantedCase{"link_to_a_good_record_elsewhere",
                                [](const fs::path& record, const fs::path& outside) {
                                    fs::create_symlink(outside / "elsewhere.result", record);
                                }},
                    PlantedCase{"a_fifo", [](const fs::path& record, const fs::path&) {
                                    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
                                }},
                    PlantedCase{"hard_link_to_a_good_record_elsewhere",
                                [](const fs::path& record, const fs::path& outside) {
                                    fs::create_hard_link(outside / "elsewhere.result", record);
                                }},
                    PlantedCase{"a_path_that_steers_the_request",
                                [](const fs::path& record, const fs::path& outside) {
                                    JsonNode node = ParseJson(ReadText(outside / "elsewhere.result"));
                                    node["activity path"] = "1/ HTTP/1.1\r\nX-Forged: 1";
                                    WriteText(record, node.dump());
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultSpoolTest, AFolderOpenToOthersIsTightenedAndRecordsArePrivateWhateverTheMask) {
    LogCapture log;
    ASSERT_EQ(::mkdir(folder_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
    const mode_t oldMask = ::umask(0);
    auto spool = Open();
    UploadStep step = Step(3);
    spool->Keep(step);
    const fs::path file = folder_ / step.RecordName;
    const bool written = WaitFor([&] { return fs::exists(file); });
    ::umask(oldMask);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.Saw("had mode 0777; set to 0700")) << testing::PrintToString(log.Lines());
}

TEST_F(ResultSpoolTest, AFolderOfAnotherUserIsRefusedAndResultsStayInMemory) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the folder to another user needs root";
    }
    LogCapture log;
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
    auto spool = Open();
    ASSERT_TRUE(WaitFor([&] { return !spool->InUse(); }));
    UploadStep step = Step(1);
    spool->Keep(step);
    EXPECT_TRUE(step.RecordName.empty());
    EXPECT_TRUE(log.Saw("belongs to another user")) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Saw("kept in memory only"));
}

// ------------------------------------------------------------ failed writes

// The folder's place taken by a file: nothing can be written until it goes.
// Deletes a folder that a spool's thread may be writing in at this moment: a
// file it renames or removes under the walk fails the walk, which then goes
// again.
void RemoveFolderInUse(const fs::path& folder) {
    std::error_code error;
    for (int tries = 0; tries < 1000; ++tries) {
        fs::remove_all(folder, error);
        if (!error) {
            return;
        }
    }
    FAIL() << "cannot remove " << folder << ": " << error.message();
}

class BlockedFolder {
public:
    // The folder goes and a file takes its place (the spool may make the
    // folder again in between: then it goes once more).
    explicit BlockedFolder(fs::path folder) : folder_(std::move(folder)) {
        std::error_code error;
        for (int tries = 0; tries < 1000 && !fs::is_regular_file(folder_, error); ++tries) {
            RemoveFolderInUse(folder_);
            WriteText(folder_, "in the way");
        }
        EXPECT_TRUE(fs::is_regular_file(folder_, error)) << folder_;
    }
    ~BlockedFolder() { Free(); }
    BlockedFolder(const BlockedFolder&) = delete;
    BlockedFolder& operator=(const BlockedFolder&) = delete;
    void Free() {
        std::error_code error;
        if (fs::is_regular_file(folder_, error)) {
            fs::remove(folder_);
        }
    }

private:
    fs::path folder_;
};

TEST_F(ResultSpoolTest, AResultThatCouldNotBeWrittenIsWrittenOnceTheFolderCanBeUsedAgain) {
    LogCapture log;
    auto spool = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_); }));
    std::vector<UploadStep> steps = {Step(1), Step(2)};
    {
        // The folder deleted while running, and its place not free at once.
        BlockedFolder blocked(folder_);
        for (UploadStep& step : steps) {
            spool->Keep(step);
            ASSERT_FALSE(step.RecordName.empty());
        }
        ASSERT_TRUE(WaitFor([&] { return log.Saw("Result of " + steps[1].What + ": not kept on disk yet"); }))
            << testing::PrintToString(log.Lines());
        ProcessMessagesFor(200ms);
    }
    // Made again, with both records and the lock in it.
    ASSERT_TRUE(WaitFor([&] {
        return fs::is_directory(folder_) && fs::exists(folder_ / steps[0].RecordName) &&
               fs::exists(folder_ / steps[1].RecordName);
    })) << testing::PrintToString(log.Lines());
    EXPECT_EQ(Names(folder_, ".lock").size(), 1u);
    EXPECT_TRUE(log.Saw("Result of " + steps[0].What + ": kept on disk now"));

    spool->LeftForNextStart(steps[0]);
    spool->LeftForNextStart(steps[1]);
    spool.reset();
    EXPECT_TRUE(log.Saw("Result of " + steps[0].What + ": kept on disk for the next start"));
    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 2; }));
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{1, 2}));
}

// A request of a result leaves only once its record says what it does: the
// write of each Keep and Update is awaited, and the link waiting for it is
// woken once, when the record on disk holds what was written. A write the
// disk refuses is not waited for: the result goes on in memory, as its line
// says.
TEST_F(ResultSpoolTest, ARecordsWriteIsAwaitedAndItsLinkWokenOnceItIsOnDiskOrCannotBe) {
    constexpr unsigned kWake = WM_APP + 990;
    LogCapture log;
    auto spool = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_); }));
    int woken = 0;
    const WindowHandle link = AllocateHWnd([&woken](const WindowMessage& message) {
        if (message.Msg == kWake) {
            ++woken;
        }
    });
    const auto onDiskWhenWritten = [&](const UploadStep& step) {
        // Looked at again and again: never said written before the file holds it.
        return WaitFor([&] {
            if (!spool->Written(step)) {
                return false;
            }
            std::string why;
            const auto read = DecodeUploadRecord(ReadText(folder_ / step.RecordName), why);
            EXPECT_TRUE(read && read->ActivityTaken == step.ActivityTaken) << why;
            return true;
        });
    };

    UploadStep step = Step(7);
    spool->Keep(step);
    ASSERT_NE(step.AwaitedWrite, 0u);
    spool->WakeWhenWritten(step, link, kWake);
    spool->WakeWhenWritten(step, link, kWake);
    ASSERT_TRUE(onDiskWhenWritten(step));
    ASSERT_TRUE(WaitFor([&] { return woken > 0; }));
    ProcessMessagesFor(100ms);
    EXPECT_EQ(woken, 1) << "one wake-up a waiting link";

    step.ActivityTaken = true;
    spool->Update(step);
    EXPECT_TRUE(onDiskWhenWritten(step));

    {
        BlockedFolder blocked(folder_);
        UploadStep refused = Step(8);
        spool->Keep(refused);
        ASSERT_TRUE(WaitFor([&] { return spool->Written(refused); })) << "a refused write is not waited for";
        EXPECT_TRUE(log.Saw("Result of " + refused.What + ": not kept on disk yet"))
            << testing::PrintToString(log.Lines());
    }
    DeallocateHWnd(link);
}

TEST_F(ResultSpoolTest, AFolderDeletedWhileRunningIsMadeAgainWithWhatTheProgramHolds) {
    LogCapture log;
    auto spool = Open(Quick());
    UploadStep step = Step(4);
    spool->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); }));
    RemoveFolderInUse(folder_);
    // Noticed on its own (the folder is looked at now and then).
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); })) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Saw("was gone; made again"));
    EXPECT_EQ(Names(folder_, ".lock").size(), 1u);
}

TEST_F(ResultSpoolTest, TheStopSaysAResultThatCannotBeWrittenIsLostNotKept) {
    LogCapture log;
    auto spool = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_); }));
    BlockedFolder blocked(folder_);
    UploadStep step = Step(9);
    spool->Keep(step);
    spool->LeftForNextStart(step);
    spool.reset();
    EXPECT_TRUE(log.Saw("Result of " + step.What + " lost at exit")) << testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Saw("Result of " + step.What + ": kept on disk for the next start"));
}

// A real full disk: a small tmpfs (mounting needs root; skipped without).
class FullDisk : public ResultSpoolTest {
protected:
    void SetUp() override {
        ResultSpoolTest::SetUp();
        disk_ = std::make_unique<SmallDisk>(root_ / "disk");
        if (!disk_->Mounted()) {
            GTEST_SKIP() << disk_->Why();
        }
        folder_ = root_ / "disk" / kKeptResultsFolderName;
    }
    void TearDown() override {
        disk_.reset();
        ResultSpoolTest::TearDown();
    }

    std::unique_ptr<SmallDisk> disk_;
};

TEST_F(FullDisk, ResultsAcknowledgedWhileItIsFullAreWrittenWhenItFreesAndTakenAfterARestart) {
    LogCapture log;
    auto spool = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_); }));
    disk_->Fill();
    std::vector<UploadStep> steps = {Step(1), Step(2), Step(3)};
    for (UploadStep& step : steps) {
        spool->Keep(step);
    }
    ASSERT_TRUE(WaitFor([&] { return log.Saw("Result of " + steps[0].What + ": not kept on disk yet"); }))
        << testing::PrintToString(log.Lines());
    disk_->Free();
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(steps.begin(), steps.end(),
                           [&](const UploadStep& step) { return fs::exists(folder_ / step.RecordName); });
    })) << testing::PrintToString(log.Lines());
    for (const UploadStep& step : steps) {
        spool->LeftForNextStart(step);
    }
    spool.reset();
    EXPECT_FALSE(log.Saw("lost at exit"));
    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 3; }));
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{1, 2, 3}));
}

// The server took a result while the disk is full: the record stays until
// what it was taken as is remembered on disk, so that no moment leaves the
// folder with neither (a later start would send an older result of that
// exercise over it); once the disk frees, the memory is written, then the
// record goes.
TEST_F(FullDisk, ATakenResultsRecordStaysUntilItsTakenEntryIsOnDisk) {
    LogCapture log;
    auto spool = Open(Quick());
    UploadStep step = Step(7, false);
    spool->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); }));
    disk_->Fill();
    spool->NoteTaken(step);
    spool->Drop(step);
    ASSERT_TRUE(WaitFor([&] { return log.Saw("is not written"); })) << testing::PrintToString(log.Lines());
    ProcessMessagesFor(300ms);
    EXPECT_TRUE(fs::exists(folder_ / step.RecordName)) << "gone before its taken entry is on disk";
    disk_->Free();
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(folder_ / step.RecordName); })) << testing::PrintToString(log.Lines());
    EXPECT_NE(ReadText(folder_ / "taken-last.journal").find(VisitActivityKey(step)), std::string::npos);
}

// ------------------------------------------------------------ crashes

TEST_F(ResultSpoolTest, ARecordLeftUnderItsTemporaryNameIsTakenOverWhenCompleteAndRemovedWhenCut) {
    LogCapture log;
    const std::vector<std::string> names = LeaveRecords({Step(1), Step(2), Step(3)});
    // Killed between sync and rename: the whole record, under its
    // temporary name only; killed while writing: a cut one.
    fs::rename(folder_ / names[0], folder_ / ("." + names[0] + ".tmp"));
    const std::string whole = ReadText(folder_ / names[1]);
    fs::remove(folder_ / names[1]);
    WriteText(folder_ / ("." + names[1] + ".tmp"), whole.substr(0, whole.size() / 2));
    // A replacement (only the visit PUT left) not yet renamed over the old one.
    UploadStep third = Step(3);
    third.ActivityTaken = true;
    WriteText(folder_ / ("." + names[2] + ".tmp"), EncodeUploadRecord(third));

    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 2; }));
    ProcessMessagesFor(200ms);
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(recovered_[1].ActivityTaken) << "the newer of the two texts";
    EXPECT_TRUE(Names(folder_, ".tmp").empty());
    EXPECT_TRUE(log.Saw("left complete under a temporary name")) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Saw("left unfinished"));
}

TEST_F(ResultSpoolTest, ARunningProgramsTemporaryRecordIsLeftAlone) {
    auto first = Open();
    UploadStep step = Step(5);
    first->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); }));
    const fs::path temporary = folder_ / ("." + step.RecordName + ".tmp");
    WriteText(temporary, EncodeUploadRecord(step));
    std::vector<UploadStep> seen;
    auto second = OpenInto(seen, Quick());
    ProcessMessagesFor(400ms);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(fs::exists(temporary));
}

// ------------------------------------------------------------ one owner

TEST_F(ResultSpoolTest, AProgramWhoseLockFileWentTakesItAgainAndKeepsItsRecords) {
    LogCapture log;
    // The first checks its lock often; the second looks at the folder less
    // often, and leaves a program it saw running two of its periods.
    ResultSpoolLimits often = Quick();
    often.RescanEvery = 50ms;
    ResultSpoolLimits seldom = Quick();
    seldom.RescanEvery = 500ms;
    auto first = Open(often);
    UploadStep step = Step(5);
    first->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); }));
    std::vector<UploadStep> seen;
    auto second = OpenInto(seen, seldom);
    ProcessMessagesFor(1s);  // the second has seen the first running
    ASSERT_EQ(Names(folder_, ".lock").size(), 2u);
    const std::string firstLock = step.RecordName.substr(0, step.RecordName.rfind('-')) + ".lock";
    fs::remove(folder_ / firstLock);

    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / firstLock); })) << testing::PrintToString(log.Lines());
    ProcessMessagesFor(1500ms);
    EXPECT_TRUE(seen.empty()) << "taken from a running program";
    EXPECT_TRUE(fs::exists(folder_ / step.RecordName));
    EXPECT_TRUE(log.Saw("was gone or replaced; taken again"));

    // Still the first's own: it ends, and then the second takes it.
    first.reset();
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 1; }));
}

TEST_F(ResultSpoolTest, TwoProgramsKeepTheirOwnRecordsWhenTheFolderIsDeletedBesideThem) {
    std::vector<UploadStep> seenByFirst;
    std::vector<UploadStep> seenBySecond;
    auto first = OpenInto(seenByFirst, Quick());
    auto second = OpenInto(seenBySecond, Quick());
    UploadStep a = Step(1);
    UploadStep b = Step(2);
    first->Keep(a);
    second->Keep(b);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / a.RecordName) && fs::exists(folder_ / b.RecordName); }));
    ProcessMessagesFor(300ms);
    RemoveFolderInUse(folder_);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / a.RecordName) && fs::exists(folder_ / b.RecordName); }));
    ProcessMessagesFor(800ms);
    EXPECT_TRUE(seenByFirst.empty());
    EXPECT_TRUE(seenBySecond.empty());
    EXPECT_EQ(Names(folder_, ".lock").size(), 2u);
}

TEST_F(ResultSpoolTest, ALockThatIsNoRegularFileGetsALine) {
    LogCapture log;
    // An ended program's record beside a link where its lock should be.
    const std::vector<std::string> names = LeaveRecords({Step(1)});
    const std::string owner = names[0].substr(0, names[0].rfind('-'));
    fs::remove(folder_ / (owner + ".lock"));
    fs::create_symlink(root_ / "elsewhere.lock", folder_ / (owner + ".lock"));
    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; }));
    EXPECT_TRUE(log.Saw(owner + ".lock is no regular lock file")) << testing::PrintToString(log.Lines());
    EXPECT_FALSE(fs::exists(root_ / "elsewhere.lock"));
}

// ------------------------------------------------------------ newest last

TEST_F(ResultSpoolTest, AnOlderResultTakenOverAfterANewerWasTakenElsewhereIsDropped) {
    LogCapture log;
    // The first program keeps R1 (the server refused it for now), and S1
    // that also closes its visit; the member's newer results R2 and S2 of
    // the same visit activities are taken through the second program.
    auto first = Open(Quick());
    UploadStep r1 = Step(NextUploadOrder(), false);
    UploadStep s1 = Step(NextUploadOrder(), true);
    s1.ActivityPath = "9001/";
    first->Keep(r1);
    first->Keep(s1);
    std::vector<UploadStep> seen;
    auto second = OpenInto(seen, Quick());
    UploadStep r2 = Step(NextUploadOrder(), true);
    r2.ActivityPath = r1.ActivityPath;
    UploadStep s2 = Step(NextUploadOrder(), false);
    s2.ActivityPath = s1.ActivityPath;
    UploadStep other = Step(NextUploadOrder(), false);
    other.ActivityPath = "other/";
    for (UploadStep* step : {&r2, &s2}) {
        second->Keep(*step);
        second->NoteTaken(*step);
        second->Drop(*step);
    }
    second->NoteTaken(other);
    // The journal a turn appends to while the programs run.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / "taken-last.journal"); }));
    struct stat info {};
    ASSERT_EQ(::lstat((folder_ / "taken-last.journal").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    first.reset();
    ASSERT_TRUE(WaitFor([&] { return log.Saw("Kept result of " + r1.What + " dropped"); }))
        << testing::PrintToString(log.Lines());
    // S1's visit close still goes; its activity result does not.
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0].Order, s1.Order);
    EXPECT_TRUE(seen[0].ActivityTaken);
    std::string why;
    const auto kept = DecodeUploadRecord(ReadText(folder_ / seen[0].RecordName), why);
    ASSERT_TRUE(kept) << why;
    EXPECT_TRUE(kept->ActivityTaken);
    EXPECT_EQ(Names(folder_, ".result").size(), 1u);
    // The second program remembers across a restart of its own.
    second.reset();
    EXPECT_NE(ReadText(folder_ / "taken-last.json").find("other/"), std::string::npos);
}

// What is remembered as taken outlives the results it is to keep from the
// server: an older result kept over a weekend or two still meets the entry
// of the newer one taken meanwhile. Entries older than the span go at a
// write, and the bound holds.
struct TakenAgeCase {
    const char* name;
    std::chrono::milliseconds age;
    bool remembered;
};

void PrintTo(const TakenAgeCase& c, std::ostream* out) { *out << c.name; }

class TakenAge : public testing::TestWithParam<TakenAgeCase> {};

TEST_P(TakenAge, IsRememberedForTheSpan) {
    const std::int64_t now = WallClockMs();
    kept::TakenMap taken;
    taken["primary 1/"] = kept::Taken{1, now - GetParam().age.count()};
    kept::AgeOut(taken, now, std::chrono::milliseconds(kTakenRememberedFor).count(), 10);
    EXPECT_EQ(taken.count("primary 1/"), GetParam().remembered ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, TakenAge,
    testing::Values(TakenAgeCase{"just_now", 0ms, true}, TakenAgeCase{"a_day_and_a_second", 24h + 1s, true},
                    TakenAgeCase{"a_weekend_36h", 36h, true}, TakenAgeCase{"two_weeks", 14 * 24h, true},
                    TakenAgeCase{"at_the_span", kTakenRememberedFor, true},
                    TakenAgeCase{"a_second_past_the_span", kTakenRememberedFor + 1s, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultSpoolTest, AnOlderResultKeptOverAWeekendMeetsTheNewerOneTakenBeforeIt) {
    LogCapture log;
    const std::int64_t now = WallClockMs();
    const std::int64_t weekend = std::chrono::milliseconds(36h).count();
    UploadStep older = Step(static_cast<std::uint64_t>(now - weekend - 60000) * 1000, false);
    const std::uint64_t newerOrder = static_cast<std::uint64_t>(now - weekend) * 1000;
    JsonNode list = JsonNode::object();
    list[VisitActivityKey(older)] = JsonNode{{"order", newerOrder}, {"taken at", now - weekend}};
    fs::create_directories(folder_);
    WriteText(folder_ / "taken-last.json", JsonNode{{"taken last", 1}, {"visit activities", list}}.dump());
    // A write of the memory ages it first.
    {
        auto writer = Open(Quick());
        UploadStep other = Step(NextUploadOrder(), false);
        other.ActivityPath = "77/";
        writer->NoteTaken(other);
    }
    ASSERT_NE(ReadText(folder_ / "taken-last.json").find(VisitActivityKey(older)), std::string::npos);
    LeaveRecords({older});
    auto next = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return log.Saw("Kept result of " + older.What + " dropped"); }))
        << testing::PrintToString(log.Lines());
    EXPECT_TRUE(recovered_.empty());
}

TEST_F(ResultSpoolTest, WhatIsRememberedAsTakenKeepsTheNewestAndStaysWithinItsBound) {
    ResultSpoolLimits limits = Quick();
    limits.MaxTakenRemembered = 3;
    auto spool = Open(limits);
    UploadStep newest = Step(100, false);
    UploadStep older = Step(50, false);
    spool->NoteTaken(newest);
    spool->NoteTaken(older);  // same visit activity
    for (std::uint64_t order = 1; order <= 4; ++order) {
        UploadStep step = Step(order, false);
        step.ActivityPath = "a" + std::to_string(order) + "/";
        spool->NoteTaken(step);
    }
    spool.reset();
    const JsonNode taken = ParseJson(ReadText(folder_ / "taken-last.json"));
    EXPECT_EQ(taken["visit activities"].size(), 3u) << taken.dump();
    // Another program taking an older one later changes nothing.
    auto other = Open(limits);
    UploadStep late = Step(1, false);
    late.ActivityPath = "a4/";
    other->NoteTaken(late);
    other.reset();
    const JsonNode after = ParseJson(ReadText(folder_ / "taken-last.json"));
    EXPECT_EQ(after["visit activities"]["primary a4/"]["order"], 4u) << after.dump();
}

// ------------------------------------------------------------ an unusable folder

// CPU time this process uses over `span`, its threads all together.
std::chrono::milliseconds CpuUsedOver(std::chrono::milliseconds span) {
    const auto used = [] {
        timespec now {};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto before = used();
    std::this_thread::sleep_for(span);
    return std::chrono::duration_cast<std::chrono::milliseconds>(used() - before);
}

struct UnusableCase {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& root)> make;
};
void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

class UnusableFolder : public ResultSpoolTest, public testing::WithParamInterface<UnusableCase> {};

// Nothing to look at and nothing to write: the spool's thread sleeps (an
// idle one uses next to no CPU; one that spins uses all of the span).
TEST_P(UnusableFolder, LeavesTheSpoolIdle) {
    GetParam().make(folder_, root_);
    ResultSpoolLimits limits = Quick();
    limits.RescanEvery = 50ms;
    auto spool = Open(limits);
    ASSERT_TRUE(WaitFor([&] { return !spool->InUse(); }));
    std::this_thread::sleep_for(300ms);  // past the time it would have looked again
    EXPECT_LT(CpuUsedOver(2s).count(), 400);
    UploadStep step = Step(1);
    spool->Keep(step);
    EXPECT_TRUE(step.RecordName.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableFolder,
    testing::Values(UnusableCase{"a_file_at_its_name",
                                 [](const fs::path& folder, const fs::path&) { WriteText(folder, "in the way"); }},
                    UnusableCase{"a_link_to_a_folder",
                                 [](const fs::path& folder, const fs::path& root) {
                                     fs::create_directories(root / "elsewhere");
                                     fs::create_directory_symlink(root / "elsewhere", folder);
                                 }},
                    UnusableCase{"a_folder_of_another_user",
                                 [](const fs::path& folder, const fs::path&) {
                                     fs::create_directories(folder);
                                     ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0) << "needs root";
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ never sent twice

struct TakenAlreadyCase {
    const char* name;
    bool visit;
};
void PrintTo(const TakenAlreadyCase& c, std::ostream* out) { *out << c.name; }

class TakenAlready : public ResultSpoolTest, public testing::WithParamInterface<TakenAlreadyCase> {};

// A program ended (killed) after the server took a result and before its
// record went: the folder remembers that very order as taken, so the next
// start sends nothing of it but the visit update still left.
TEST_P(TakenAlready, TheNextStartDoesNotSendItAgain) {
    LogCapture log;
    UploadStep step = Step(NextUploadOrder(), GetParam().visit);
    {
        auto killed = Open(Quick());
        killed->Keep(step);
        killed->NoteTaken(step);
        ASSERT_TRUE(WaitFor([&] {
            return fs::exists(folder_ / "taken-last.journal") && fs::exists(folder_ / step.RecordName);
        }));
    }
    auto next = Open(Quick());
    if (GetParam().visit) {
        ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; }));
        EXPECT_TRUE(recovered_[0].ActivityTaken) << "its activity result is sent again";
        EXPECT_TRUE(log.Saw("it was taken already; only its visit update is sent"))
            << testing::PrintToString(log.Lines());
    } else {
        ASSERT_TRUE(WaitFor([&] { return log.Saw("Kept result of " + step.What + " dropped: it was taken already"); }))
            << testing::PrintToString(log.Lines());
        ProcessMessagesFor(300ms);
        EXPECT_TRUE(recovered_.empty());
        EXPECT_TRUE(Names(folder_, ".result").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TakenAlready,
                         testing::Values(TakenAlreadyCase{"activity_only", false},
                                         TakenAlreadyCase{"visit_update_left", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder goes (moved away) and a file takes its place just as the
// server takes a result; when the folder is back, its record goes too, and
// the folder is synced after it.
TEST_F(ResultSpoolTest, ARemovalThatCannotBeDoneIsTriedAgainNotForgotten) {
    LogCapture log;
    auto spool = Open(Quick());
    UploadStep step = Step(3);
    spool->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); }));
    const fs::path away = root_ / "away";
    WriteText(root_ / "in the way", "a file");
    fs::rename(folder_, away);
    std::error_code error;
    for (int tries = 0; tries < 100 && (fs::rename(root_ / "in the way", folder_, error), error); ++tries) {
        fs::remove_all(folder_);  // made again meanwhile
    }
    ASSERT_TRUE(fs::is_regular_file(folder_));
    spool->Drop(step);
    ASSERT_TRUE(WaitFor([&] { return log.Saw("Kept result " + step.RecordName + " not removed yet"); }))
        << testing::PrintToString(log.Lines());
    SyncLog syncs(folder_);
    fs::remove(folder_);
    fs::rename(away, folder_);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(folder_ / step.RecordName); }))
        << "a result the server took is left for the next start to send again";
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<SyncLog::Sync> all = syncs.Syncs();
        return std::any_of(all.begin(), all.end(), [&](const SyncLog::Sync& sync) {
            return sync.Name == "." && sync.Folder.count(step.RecordName) == 0;
        });
    })) << "removed, and never synced: a power cut may bring it back";
}

// The first program's lock file is deleted; a program started after that
// has never seen it run, and still leaves its records alone until it ends.
TEST_F(ResultSpoolTest, ARunningProgramsRecordsAreNotTakenWhenItsLockFileWasDeleted) {
    ResultSpoolLimits seldom = Quick();
    seldom.RescanEvery = 60s;  // does not look at its lock again in the meantime
    auto first = Open(seldom);
    UploadStep step = Step(5);
    first->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / step.RecordName); }));
    for (const std::string& lock : Names(folder_, ".lock")) {
        fs::remove(folder_ / lock);
    }
    std::vector<UploadStep> seen;
    auto second = OpenInto(seen, Quick());
    ProcessMessagesFor(1500ms);
    EXPECT_TRUE(seen.empty()) << "taken from a program that still runs";
    EXPECT_TRUE(fs::exists(folder_ / step.RecordName));

    first.reset();
    ASSERT_TRUE(WaitFor([&] { return seen.size() == 1; }));
}

// The name's process id, start time and boot say whether the program runs,
// also for a program that is not this process.
std::string StartTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        fields >> field;
    }
    return field;
}

// The boot part of this program's names.
std::string OwnBoot() {
    std::string own = kept::MakeOwnerName();
    std::vector<std::string> parts;
    for (std::istringstream split(own); std::getline(split, own, '-');) {
        parts.push_back(own);
    }
    return parts.size() == 4 ? parts[2] : std::string();
}

// A process that runs for a minute (-1 when none could be started).
pid_t RunningProcess() {
    pid_t child = -1;
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    return ::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) == 0 ? child : -1;
}

TEST(KeptOwnerName, SaysWhetherItsProgramStillRuns) {
    const std::string boot = OwnBoot();
    ASSERT_FALSE(boot.empty());
    const pid_t child = RunningProcess();
    ASSERT_GT(child, 0);
    const std::string pid = std::to_string(child);
    const std::string start = StartTimeOf(child);
    const std::string running = pid + "-" + start + "-" + boot + "-ab12";
    EXPECT_TRUE(kept::ProgramRuns(running));
    EXPECT_FALSE(kept::ProgramRuns(pid + "-" + std::to_string(std::stoull(start) + 1) + "-" + boot + "-ab12"))
        << "another process under the same id";
    EXPECT_FALSE(kept::ProgramRuns(pid + "-" + start + "-" + (boot == "00000000" ? "11111111" : "00000000") + "-ab12"))
        << "a process of another boot";
    EXPECT_FALSE(kept::ProgramRuns("4242-ended")) << "a name of the older form: its lock alone says";
    ::kill(child, SIGKILL);
    // Ended, not yet collected by its parent (one busy elsewhere): a zombie
    // holds no descriptor and runs no more.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(kept::ProgramRuns(running)) << "a zombie";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(kept::ProgramRuns(running));
}

// The locks of ended programs as one look at the folder holds them.
class EndedLocks : public ResultSpoolTest {
protected:
    void SetUp() override {
        ResultSpoolTest::SetUp();
        fs::create_directories(folder_);
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        WriteText(folder_ / (kOwner + std::string(".lock")), "");
    }
    void TearDown() override {
        ::close(fd_);
        ResultSpoolTest::TearDown();
    }
    static std::size_t OpenDescriptors() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    }

    static constexpr const char* kOwner = "4242-ended";
    int fd_ = -1;
};

// A program back under its name meanwhile holds a lock of its own there: the
// release leaves that file alone.
TEST_F(EndedLocks, AReleaseRemovesNoLockFilePutAtTheNameSince) {
    kept::OtherPrograms others("self", 1s);
    others.LookAtLocks(fd_, {kOwner});
    const fs::path lock = folder_ / (kOwner + std::string(".lock"));
    fs::remove(lock);
    WriteText(lock, "another");
    others.ReleaseEnded(fd_);
    EXPECT_TRUE(fs::exists(lock)) << "the release removed a lock file it never held";
}

// One owner looked at twice before a release, its lock file the same or
// replaced meanwhile: it counts as ended, and one descriptor is held for it.
TEST_F(EndedLocks, AnOwnerLookedAtTwiceCountsAsEndedAndLeaksNoDescriptor) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "the same");
        const fs::path lock = folder_ / (kOwner + std::string(".lock"));
        WriteText(lock, "");
        const std::size_t before = OpenDescriptors();
        {
            kept::OtherPrograms others("self", 1s);
            others.LookAtLocks(fd_, {kOwner});
            if (replaced) {
                fs::remove(lock);
                WriteText(lock, "again");
            }
            others.LookAtLocks(fd_, {kOwner});
            EXPECT_TRUE(others.MayTake(fd_, kOwner, std::chrono::steady_clock::now()));
            others.ReleaseEnded(fd_);
            EXPECT_FALSE(fs::exists(lock));
        }
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

// The window waits for the service's start once its spool let the folder go:
// a program whose process runs on but whose free lock says it released it
// leaves its records to the next program at once; one whose free lock says
// nothing keeps them while its process runs (its lock file may have been
// replaced by a free one).
TEST_F(EndedLocks, ARunningProgramsRecordsAreTakenOverOnceItsLockSaysItLetThemGo) {
    const pid_t child = RunningProcess();
    ASSERT_GT(child, 0);
    const std::string owner = std::to_string(child) + "-" + StartTimeOf(child) + "-" + OwnBoot() + "-ab12";
    ASSERT_TRUE(kept::ProgramRuns(owner));
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "released" : "free, saying nothing");
        WriteText(folder_ / (owner + ".lock"), released ? kept::kLockReleased : "");
        kept::OtherPrograms others("self", 1s);
        others.LookAtLocks(fd_, {owner});
        EXPECT_EQ(others.MayTake(fd_, owner, std::chrono::steady_clock::now()), released);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// ------------------------------------------------------------ planted files

struct PlantedLockCase {
    const char* name;
    std::function<void(const fs::path& lock)> plant;
    const char* kind;
};
void PrintTo(const PlantedLockCase& c, std::ostream* out) { *out << c.name; }

class PlantedLock : public ResultSpoolTest, public testing::WithParamInterface<PlantedLockCase> {};

// A lock that is no regular file is no running program: its records are
// taken over, with a line.
TEST_P(PlantedLock, IsNoRunningProgram) {
    LogCapture log;
    const std::vector<std::string> names = LeaveRecords({Step(1)});
    const std::string lock = names[0].substr(0, names[0].rfind('-')) + ".lock";
    fs::remove(folder_ / lock);
    GetParam().plant(folder_ / lock);
    auto next = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; })) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Saw(lock + " is no regular lock file (" + GetParam().kind + ")"))
        << testing::PrintToString(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLock,
    testing::Values(PlantedLockCase{"a_folder", [](const fs::path& lock) { fs::create_directories(lock / "x"); },
                                    "a folder"},
                    PlantedLockCase{"a_fifo", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
                                    "a FIFO"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names of files and fields of records reach the log with their control
// characters masked.
TEST_F(ResultSpoolTest, PlantedNamesAndFieldsReachTheLogMasked) {
    LogCapture log;
    fs::create_directories(folder_);
    UploadStep old = Step(1);
    old.What = "card ******4d at machine 01\x1b[2J\nFORGED line";
    old.AcknowledgedAtMs = WallClockMs() + 48 * 3600 * 1000LL;
    WriteText(folder_ / "4242-ended-1.result", EncodeUploadRecord(old));
    WriteText(folder_ / ".4242-x\nFORGED-2.result.tmp", "{cut");
    fs::create_directories(folder_ / "4242-y\x1b[2J.lock");
    WriteText(folder_ / "4242-y\x1b[2J-3.result", "{cut");
    auto next = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return log.Saw("ahead of the clock") && log.Saw("unfinished") && log.Saw("no regular lock"); }))
        << testing::PrintToString(log.Lines());
    ProcessMessagesFor(200ms);
    EXPECT_TRUE(log.Saw("card ******4d at machine 01?[2J?FORGED line"));
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find_first_of("\x1b\n\r"), std::string::npos) << line;
    }
}

TEST_F(ResultSpoolTest, ATakenLastFileThatIsAFolderIsMadeAgainWithOneLine) {
    LogCapture log;
    fs::create_directories(folder_ / "taken-last.json" / "inside");
    auto spool = Open(Quick());
    for (std::uint64_t order = 1; order <= 3; ++order) {
        spool->NoteTaken(Step(order, false));
    }
    spool.reset();
    ASSERT_TRUE(fs::is_regular_file(folder_ / "taken-last.json")) << testing::PrintToString(log.Lines());
    const JsonNode taken = ParseJson(ReadText(folder_ / "taken-last.json"));
    EXPECT_EQ(taken["visit activities"].size(), 3u) << taken.dump();
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("taken-last.json") != std::string::npos; }),
              1)
        << testing::PrintToString(lines);
}

// ------------------------------------------------------------ a clock that steps back

// taken-last.json as a program left it while the clock was an hour ahead.
void PlantTakenAhead(const fs::path& folder, const std::string& key) {
    const std::int64_t ahead = WallClockMs() + 3600 * 1000;
    JsonNode list = JsonNode::object();
    list[key] = JsonNode{{"order", static_cast<std::uint64_t>(ahead) * 1000}, {"taken at", ahead}};
    JsonNode root = JsonNode::object();
    root["taken last"] = 1;
    root["visit activities"] = list;
    fs::create_directories(folder);
    WriteText(folder / "taken-last.json", root.dump());
}

TEST_F(ResultSpoolTest, ATakenStampAheadOfTheClockDropsNoResult) {
    const UploadStep step = Step(NextUploadOrder(), false);
    PlantTakenAhead(folder_, VisitActivityKey(step));
    LeaveRecords({step});
    auto next = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; })) << "dropped on the word of a stamp ahead";
    EXPECT_EQ(recovered_[0].Order, step.Order);
}

TEST_F(ResultSpoolTest, ATakenEntryStampedAheadAgesFromWhenItWasRead) {
    ResultSpoolLimits limits = Quick();
    limits.MaxTakenRemembered = 1;
    PlantTakenAhead(folder_, "primary 1/");
    auto spool = Open(limits);
    spool->NoteTaken(Step(2, false));
    spool.reset();
    const JsonNode taken = ParseJson(ReadText(folder_ / "taken-last.json"));
    EXPECT_TRUE(taken["visit activities"].contains("primary 2/")) << taken.dump();
}

TEST_F(ResultSpoolTest, ARecordStampedAheadIsStampedNowAndTakenOverAgainAtTheNextStart) {
    LogCapture log;
    UploadStep step = Step(7);
    step.AcknowledgedAtMs = WallClockMs() + 10LL * 365 * 24 * 3600 * 1000;
    step.Attempts = 4;
    LeaveRecords({step});
    {
        auto first = Open(Quick());
        ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; }));
        EXPECT_LE(recovered_[0].AcknowledgedAtMs, WallClockMs());
        first->LeftForNextStart(recovered_[0]);
    }
    EXPECT_TRUE(log.Saw("acknowledged ahead of the clock")) << testing::PrintToString(log.Lines());
    recovered_.clear();
    auto later = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; })) << testing::PrintToString(log.Lines());
    EXPECT_LE(recovered_[0].AcknowledgedAtMs, WallClockMs());
    EXPECT_EQ(recovered_[0].Attempts, 4);
}

// ------------------------------------------------------------ stamps at the integer ends

// Planted as a program of another clock never writes them: the record is set
// aside as damaged (not sent, not an overflow), and an entry of taken
// results with such a stamp is forgotten at the next write.
TEST_F(ResultSpoolTest, ARecordAcknowledgedAtTheIntegerEndIsSetAsideNotSent) {
    LogCapture log;
    const std::vector<std::string> names = LeaveRecords({Step(1), Step(2)});
    JsonNode planted = ParseJson(ReadText(folder_ / names[0]));
    planted["acknowledged"] = std::numeric_limits<std::int64_t>::min();
    WriteText(folder_ / names[0], planted.dump());
    auto next = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return !recovered_.empty(); }));
    ProcessMessagesFor(200ms);
    next.reset();
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(Names(folder_, ".damaged").size(), 1u);
    EXPECT_TRUE(log.Saw("no clock can have written")) << testing::PrintToString(log.Lines());
}

struct TakenStampCase {
    const char* name;
    std::int64_t takenAt;
    std::uint64_t order;
};

class TakenStampAtTheEnd : public ResultSpoolTest, public testing::WithParamInterface<TakenStampCase> {};

TEST_P(TakenStampAtTheEnd, IsForgotten) {
    JsonNode list = JsonNode::object();
    list["primary 1/"] = JsonNode{{"order", GetParam().order}, {"taken at", GetParam().takenAt}};
    JsonNode root = JsonNode::object();
    root["taken last"] = 1;
    root["visit activities"] = list;
    fs::create_directories(folder_);
    WriteText(folder_ / "taken-last.json", root.dump());
    auto spool = Open(Quick());
    spool->NoteTaken(Step(2, false));
    spool.reset();
    const JsonNode taken = ParseJson(ReadText(folder_ / "taken-last.json"));
    EXPECT_TRUE(taken["visit activities"].contains("primary 2/")) << taken.dump();
    EXPECT_FALSE(taken["visit activities"].contains("primary 1/")) << taken.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenStampAtTheEnd,
    testing::Values(TakenStampCase{"taken_at_the_lowest_integer", std::numeric_limits<std::int64_t>::min(), 1},
                    TakenStampCase{"taken_at_the_highest_integer", std::numeric_limits<std::int64_t>::max(), 1},
                    TakenStampCase{"ordered_at_the_highest_integer", WallClockMs(),
                                   std::numeric_limits<std::uint64_t>::max()}),
    [](const auto& info) { return std::string(info.param.name); });

// A program whose clock was ahead left records ordered two hours ahead, and
// 30 s ahead (within the slack); a result of its visit activity was taken by
// an earlier run. Both are taken over, and every result acknowledged from
// now on is newer than both.
TEST_F(ResultSpoolTest, WhatIsTakenOverIsOlderThanWhatThisRunAcknowledgesWhateverItsStamp) {
    LogCapture log;
    const std::int64_t now = WallClockMs();
    UploadStep ahead = Step(static_cast<std::uint64_t>(now + 2 * 3600 * 1000) * 1000);
    ahead.AcknowledgedAtMs = now + 2 * 3600 * 1000;
    const UploadStep within = Step(static_cast<std::uint64_t>(now + 30 * 1000) * 1000);
    JsonNode list = JsonNode::object();
    list[VisitActivityKey(ahead)] =
        JsonNode{{"order", static_cast<std::uint64_t>(now - 3600 * 1000) * 1000}, {"taken at", now - 3600 * 1000}};
    fs::create_directories(folder_);
    WriteText(folder_ / "taken-last.json", JsonNode{{"taken last", 1}, {"visit activities", list}}.dump());
    LeaveRecords({ahead, within});
    auto next = Open(Quick());
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 2; })) << testing::PrintToString(log.Lines());
    const std::uint64_t acknowledgedNow = NextUploadOrder();
    for (const UploadStep& step : recovered_) {
        EXPECT_LT(step.Order, acknowledgedNow) << step.What;
    }
    EXPECT_TRUE(log.Saw("stamped ahead of the clock")) << testing::PrintToString(log.Lines());
}

// ------------------------------------------------------------ left beside the program's settings

// A start before the settings file was copied into the settings folder kept
// its results beside the program's own file: the next start takes them over
// into its folder, oldest first, and they go from there.
TEST_F(ResultSpoolTest, WhatAStartLeftBesideTheProgramsOwnSettingsIsTakenOver) {
    const fs::path beside = root_ / "program" / kKeptResultsFolderName;
    fs::create_directories(beside.parent_path());
    {
        auto first = std::make_unique<ResultSpool>(beside, [](std::vector<UploadStep>) {});
        for (UploadStep step : {Step(2), Step(1)}) {
            first->Keep(step);
        }
    }
    ASSERT_EQ(Names(beside, ".result").size(), 2u);
    auto next = std::make_unique<ResultSpool>(
        KeptResultsPlace(folder_, beside),
        [this](std::vector<UploadStep> steps) { recovered_.insert(recovered_.end(), steps.begin(), steps.end()); },
        Quick());
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 2; }));
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(Names(beside, ".result").empty());
    EXPECT_EQ(Names(folder_, ".result").size(), 2u);
    for (const UploadStep& step : recovered_) {
        next->Drop(step);
    }
    next.reset();
    EXPECT_TRUE(Names(folder_, ".result").empty());
}

// Not from a program that still runs there, and not through a link.
TEST_F(ResultSpoolTest, WhatIsLeftBesideIsNotTakenFromARunningProgramNorThroughALink) {
    LogCapture log;
    const fs::path beside = root_ / "program" / kKeptResultsFolderName;
    fs::create_directories(beside.parent_path());
    auto running = std::make_unique<ResultSpool>(beside, [](std::vector<UploadStep>) {});
    UploadStep step = Step(4);
    running->Keep(step);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(beside / step.RecordName); }));
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(beside, link);
    fs::create_directories(root_ / "other");
    std::vector<UploadStep> throughLink;
    auto viaLink = std::make_unique<ResultSpool>(
        KeptResultsPlace(root_ / "other" / kKeptResultsFolderName, link),
        [&](std::vector<UploadStep> steps) { throughLink.insert(throughLink.end(), steps.begin(), steps.end()); },
        Quick());
    auto next = std::make_unique<ResultSpool>(
        KeptResultsPlace(folder_, beside),
        [this](std::vector<UploadStep> steps) { recovered_.insert(recovered_.end(), steps.begin(), steps.end()); },
        Quick());
    ProcessMessagesFor(1s);
    EXPECT_TRUE(recovered_.empty()) << "taken from a program that runs";
    EXPECT_TRUE(throughLink.empty()) << "taken through a link";
    EXPECT_TRUE(log.Saw("cannot be looked at")) << testing::PrintToString(log.Lines());

    running.reset();
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; }));
    EXPECT_TRUE(throughLink.empty());
}

// Records beside the program's own settings taken over while another
// program remembers a result the server took: the folder's turn is free
// for it while each record is copied, and what it remembers is kept.
TEST_F(ResultSpoolTest, TakingOverRecordsBesideLeavesTheFolderTurnFreeWhileTheyAreCopied) {
    const fs::path beside = root_ / "program" / kKeptResultsFolderName;
    fs::create_directories(beside.parent_path());
    constexpr std::uint64_t kBeside = 40;
    {
        auto first = std::make_unique<ResultSpool>(beside, [](std::vector<UploadStep>) {});
        for (std::uint64_t order = 1; order <= kBeside; ++order) {
            UploadStep step = Step(order);
            first->Keep(step);
        }
    }
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    kept::KeptFolder folder(folder_);
    std::string why;
    ASSERT_NE(folder.Open(why), kept::KeptFolder::Opened::Failed) << why;
    const std::string self = kept::MakeOwnerName();
    kept::TakenLast takenLast(100, 24h);
    kept::TakenLast otherProgram(100, 24h);
    std::size_t copies = 0;
    std::size_t turnsFree = 0;
    kept::Takeover takeover(self, beside, 1000, std::size_t{1} << 20, 20s, [&] {
        ++copies;
        turnsFree += kept::FolderTurn(folder.Fd(), 0ms).Held();
        if (copies == 1) {
            otherProgram.Remember("elsewhere|9", 9);
            otherProgram.Flush(folder.Fd());
        }
        return self + "-" + std::to_string(copies) + kept::kRecordSuffix;
    });
    const std::vector<kept::Claimed> found = takeover.Scan(folder, takenLast, 1000);
    EXPECT_EQ(found.size(), kBeside);
    EXPECT_EQ(copies, kBeside);
    EXPECT_EQ(turnsFree, copies) << "the folder's turn was held while records were copied";
    EXPECT_EQ(takenLast.Load(folder.Fd()).count("elsewhere|9"), 1u) << "another program's taken result was lost";
}

// Which records beside a program may take over, by what the taken-beside
// memory says: those no program took over, nor takes over while it runs.
TEST_F(ResultSpoolTest, TheTakenBesideMemoryGivesEachRecordToOneProgram) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    kept::KeptFolder folder(folder_);
    std::string why;
    ASSERT_NE(folder.Open(why), kept::KeptFolder::Opened::Failed) << why;
    kept::OwnLock running(kept::MakeOwnerName());  // another program beside, running
    const std::string ended = "1-1-00000000-dead";  // one that was killed
    const std::set<std::string> listed{"a.result", "b.result", "c.result"};
    const std::vector<std::string> candidates(listed.begin(), listed.end());
    struct Case {
        kept::TakenBesideState planted;
        std::vector<std::string> claimed;
        std::set<std::string> remembered;  // taken, after the claim
        const char* shows;
    } const cases[] = {
        {{}, {"a.result", "b.result", "c.result"}, {}, "nothing taken yet"},
        {{{"a.result"}, {}}, {"b.result", "c.result"}, {"a.result"}, "one taken over before"},
        {{{}, {{running.Owner(), {"b.result"}}}}, {"a.result", "c.result"}, {}, "one a running program takes over"},
        {{{}, {{ended, {"b.result"}}}}, {"a.result", "b.result", "c.result"}, {}, "one a killed program took over"},
        {{{"gone.result", "c.result"}, {}}, {"a.result", "b.result"}, {"c.result"}, "a record no longer there"},
    };
    const kept::OwnLock selfLock(kept::MakeOwnerName());
    const std::string& self = selfLock.Owner();
    const kept::OwnLock secondLock(kept::MakeOwnerName());
    for (const Case& c : cases) {
        fs::remove(folder_ / kept::kTakenBesideFile);
        if (!c.planted.Taken.empty() || !c.planted.Taking.empty()) {
            WriteText(folder_ / kept::kTakenBesideFile, kept::EncodeTakenBeside(c.planted));
        }
        kept::TakenBeside memory(folder.Fd(), 100, self);
        const kept::TakenBeside::Claim claim = memory.ClaimNames(listed, candidates, 100);
        EXPECT_TRUE(claim.Had) << c.shows;
        EXPECT_EQ(claim.Names, c.claimed) << c.shows;
        EXPECT_EQ(claim.TakenBefore, c.remembered) << c.shows;
        // A second program now gets none of them.
        kept::TakenBeside second(folder.Fd(), 100, secondLock.Owner());
        EXPECT_TRUE(second.ClaimNames(listed, candidates, 100).Names.empty()) << c.shows;
        // Settled: what stayed beside is remembered as taken over.
        ASSERT_TRUE(memory.Settle({c.claimed.front()}, why)) << c.shows << ": " << why;
        kept::TakenBesideState after;
        ASSERT_TRUE(kept::DecodeTakenBeside(ReadText(folder_ / kept::kTakenBesideFile), after)) << c.shows;
        EXPECT_EQ(after.Taken.count(c.claimed.front()), 1u) << c.shows;
        EXPECT_EQ(after.Taking.count(self), 0u) << c.shows;
        EXPECT_EQ(after.Taken.count("gone.result"), 0u) << c.shows;
    }
}

// ------------------------------------------------------------ a busy spool

TEST_F(ResultSpoolTest, WhatAnEndedProgramLeftIsTakenOverWhileThisOneIsBusy) {
    LeaveRecords({Step(1)});
    ResultSpoolLimits limits;
    limits.RescanEvery = 300ms;
    // A spool that missed it at its start, then busy all the time.
    auto busy = Open(limits);
    ASSERT_TRUE(WaitFor([&] { return recovered_.size() == 1; }));
    recovered_.clear();
    LeaveRecords({Step(2)});
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    std::uint64_t order = 100;
    while (recovered_.empty() && std::chrono::steady_clock::now() < until) {
        UploadStep step = Step(++order);
        busy->Keep(step);
        ProcessMessagesFor(50ms);
        busy->Drop(step);
    }
    ASSERT_EQ(recovered_.size(), 1u);
    EXPECT_EQ(recovered_[0].Order, 2u);
}

}  // namespace

// The build links a Settings.ini beside each program to one file: the
// service and the window then keep their results in one folder, beside the
// file itself, and each takes over what the other left.
TEST_F(ResultSpoolTest, TheFolderIsBesideTheSettingsFileALinkLeadsTo) {
    const char* oldDocuments = std::getenv(kCommonDocumentsVariable);
    const std::string keptDocuments = oldDocuments != nullptr ? oldDocuments : "";
    ::setenv(kCommonDocumentsVariable, (root_ / "no-common-documents").c_str(), 1);
    fs::create_directories(root_ / "service");
    fs::create_directories(root_ / "desktop");
    WriteText(root_ / "Settings.ini", "[Settings]\n");
    fs::create_symlink("../Settings.ini", root_ / "service" / "Settings.ini");
    fs::create_symlink("../Settings.ini", root_ / "desktop" / "Settings.ini");

    std::vector<fs::path> folders;
    for (const char* program : {"service", "desktop"}) {
        SetProgramFolderForTest(root_ / program);
        folders.push_back(ResultSpool::FolderBesideSettings());
    }
    SetProgramFolderForTest(std::nullopt);
    if (oldDocuments != nullptr) {
        ::setenv(kCommonDocumentsVariable, keptDocuments.c_str(), 1);
    } else {
        ::unsetenv(kCommonDocumentsVariable);
    }
    EXPECT_EQ(folders, (std::vector<fs::path>{root_ / kKeptResultsFolderName, root_ / kKeptResultsFolderName}));
}

// The first start after an install finds the settings file beside the
// program only: it is copied into the settings folder before the folder of
// kept results is chosen, so that this start and every later one keep
// their results in one folder, and take over what is beside the program's.
TEST_F(ResultSpoolTest, TheFirstStartAfterAnInstallKeepsItsResultsWhereTheNextLooks) {
    const char* oldDocuments = std::getenv(kCommonDocumentsVariable);
    const std::string keptDocuments = oldDocuments != nullptr ? oldDocuments : "";
    const fs::path documents = root_ / "documents";
    fs::create_directories(documents);
    ::setenv(kCommonDocumentsVariable, documents.c_str(), 1);
    fs::create_directories(root_ / "program");
    WriteText(root_ / "program" / "Settings.ini", "[Settings]\nAddress=https://gym.example\n");
    SetProgramFolderForTest(root_ / "program");

    std::vector<KeptResultsPlace> places;
    for (int start = 0; start < 2; ++start) {
        places.push_back(ResultSpool::PlaceBesideSettings());
    }
    SetProgramFolderForTest(std::nullopt);
    if (oldDocuments != nullptr) {
        ::setenv(kCommonDocumentsVariable, keptDocuments.c_str(), 1);
    } else {
        ::unsetenv(kCommonDocumentsVariable);
    }
    const fs::path settingsFolder = documents / "KELVO" / "KELVO QUINTAR Interface Software Settings";
    EXPECT_TRUE(fs::exists(settingsFolder / "Settings.ini"));
    for (const KeptResultsPlace& place : places) {
        EXPECT_EQ(place.Folder, settingsFolder / kKeptResultsFolderName);
        EXPECT_EQ(place.LeftBeside, root_ / "program" / kKeptResultsFolderName);
    }
}

// ------------------------------------------------------------ kept at the acknowledgement

namespace {

const std::string kResultFrame = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";

// A result frame as a port thread keeps it at its acknowledgement.
UploadStep FrameStep(std::uint64_t order) {
    UploadStep step;
    step.What = "card ******4d at machine 0101 (port ttyUSB0), its member to be named by the server";
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    step.AcknowledgedAtMs = WallClockMs();
    step.Order = order;
    step.ResultFrame = kResultFrame;
    step.FrameProtocol = 2;
    return step;
}

// The folder as a power cut at this moment leaves it: copied while the
// spool runs (a record is renamed into place whole, so a copy sees it
// whole or not at all).
void CopyAsLeft(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
    // A temporary file renamed away between the listing and its copy was not
    // there at that moment (records are renamed into place, never away).
    for (const auto& entry : fs::directory_iterator(from)) {
        std::error_code error;
        fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing, error);
        ASSERT_TRUE(!error || (error == std::errc::no_such_file_or_directory &&
                               entry.path().extension() == kept::kTempSuffix))
            << entry.path() << ": " << error.message();
    }
}

}  // namespace

// Port threads of several ports keep their frames at once: each is named
// anew and on disk once, in the form of a frame awaiting its member.
TEST_F(ResultSpoolTest, FramesKeptFromSeveralPortThreadsAtOnceAreEachOnDiskOnce) {
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kEach = 25;
    auto spool = Open(Quick());
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> ports;
    for (std::size_t t = 0; t < kThreads; ++t) {
        ports.emplace_back([&, t] {
            for (std::size_t i = 0; i < kEach; ++i) {
                names[t].push_back(spool->KeepAcknowledged(FrameStep(1000 + t * kEach + i)));
            }
        });
    }
    for (std::thread& port : ports) {
        port.join();
    }
    std::set<std::string> all;
    for (const auto& list : names) {
        for (const std::string& name : list) {
            EXPECT_FALSE(name.empty());
            all.insert(name);
        }
    }
    ASSERT_EQ(all.size(), kThreads * kEach) << "every frame a name of its own";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / *all.begin()); }));
    ASSERT_TRUE(WaitFor([&] { return Names(folder_, ".result").size() == kThreads * kEach; }));
    for (const std::string& name : all) {
        std::string why;
        const auto read = DecodeUploadRecord(ReadText(folder_ / name), why);
        ASSERT_TRUE(read) << name << ": " << why;
        EXPECT_TRUE(read->AwaitsMember());
        EXPECT_EQ(read->ResultFrame, kResultFrame);
    }
}

// Where the spool is full or not in use, the frame is not kept (the main
// thread's Keep then says why) and nothing is left on disk for it.
TEST_F(ResultSpoolTest, AFrameBeyondTheBoundIsNotKeptAndLeavesNothing) {
    ResultSpoolLimits limits = Quick();
    limits.MaxRecords = 1;
    auto spool = Open(limits);
    const std::string kept = spool->KeepAcknowledged(FrameStep(1));
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(spool->KeepAcknowledged(FrameStep(2)).empty());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / kept); }));
    ProcessMessagesFor(200ms);
    EXPECT_EQ(Names(folder_, ".result").size(), 1u);
}

enum class KilledAt { FrameKept, UploadOverIt, Taken };

struct KillCase {
    const char* name;
    KilledAt at;
    std::size_t records;  // on disk at that moment
    bool awaitsMember;    // the form the next start finds
};
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class KilledAfterTheAcknowledgement : public ResultSpoolTest, public testing::WithParamInterface<KillCase> {};

// A kill at each step of a result's life from its acknowledgement: the
// frame's record, the upload written over it, the record gone once taken.
// At every moment one record at most is on disk, and the next start takes
// the result over exactly once, in the form it had.
TEST_P(KilledAfterTheAcknowledgement, TheNextStartTakesItOverOnce) {
    const KillCase& c = GetParam();
    auto running = Open(Quick());
    UploadStep step = Step(NextUploadOrder());
    step.RecordName = running->KeepAcknowledged(FrameStep(step.Order));
    ASSERT_FALSE(step.RecordName.empty());
    const fs::path file = folder_ / step.RecordName;
    std::string why;
    const auto form = [&]() -> std::optional<bool> {
        const auto read = DecodeUploadRecord(ReadText(file), why);
        return read ? std::optional<bool>(read->AwaitsMember()) : std::nullopt;
    };
    ASSERT_TRUE(WaitFor([&] { return form() == true; }));
    if (c.at != KilledAt::FrameKept) {
        running->Keep(step);  // the main thread's upload, over the frame's record
        ASSERT_TRUE(WaitFor([&] { return form() == false; })) << why;
    }
    if (c.at == KilledAt::Taken) {
        running->Drop(step);
        ASSERT_TRUE(WaitFor([&] { return !fs::exists(file); }));
    }
    const fs::path left = root_ / "left";
    ASSERT_NO_FATAL_FAILURE(CopyAsLeft(folder_, left));
    EXPECT_EQ(Names(left, ".result").size(), c.records);
    // No record under its temporary name (the memory of acknowledged
    // results may be, right after the frame's record: a leftover the next
    // start removes).
    EXPECT_TRUE(Names(left, ".result.tmp").empty());

    // The killed program is gone (its records are free to take over).
    running.reset();
    std::vector<UploadStep> next;
    folder_ = left;
    auto after = OpenInto(next, Quick());
    if (c.records == 0) {
        ProcessMessagesFor(300ms);
        EXPECT_TRUE(next.empty());
        return;
    }
    ASSERT_TRUE(WaitFor([&] { return !next.empty(); }));
    ProcessMessagesFor(300ms);
    ASSERT_EQ(next.size(), 1u) << "taken over once";
    EXPECT_EQ(next[0].AwaitsMember(), c.awaitsMember);
    EXPECT_EQ(next[0].Order, step.Order) << "stamped as it was acknowledged";
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledAfterTheAcknowledgement,
                         testing::Values(KillCase{"frame_kept", KilledAt::FrameKept, 1, true},
                                         KillCase{"upload_over_it", KilledAt::UploadOverIt, 1, false},
                                         KillCase{"taken", KilledAt::Taken, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ syncs

namespace {

class FolderSync : public ResultSpoolTest {
protected:
    // A turn of its own for a record kept first (its name given to
    // `queue`); what `queue` keeps meanwhile waits for the next turn, whose
    // syncs are those from the returned index on (the first turn ends with
    // the folder's sync).
    std::size_t OneTurn(ResultSpool& spool, SyncLog& log, const std::function<void(const std::string&)>& queue) {
        log.HoldNext();
        UploadStep gate = Step(999);
        spool.Keep(gate);
        EXPECT_TRUE(log.WaitHeld());
        queue(gate.RecordName);
        const std::size_t held = log.Syncs().size();
        log.Release();
        EXPECT_TRUE(WaitFor([&] { return spool.Written(gate); }));
        const std::vector<SyncLog::Sync> syncs = log.Syncs();
        std::size_t next = held;
        while (next < syncs.size() && syncs[next].Name != ".") {
            ++next;
        }
        return next + 1;
    }
};

// Four machines end at once: their records are written first, then each
// synced, then renamed into place, then the folder synced once for all of
// them, and only then are their writes settled (their requests may leave).
TEST_F(FolderSync, ATurnsRecordsShareOneRoundOfSyncsBeforeTheyAreSettled) {
    auto spool = Open(Quick());
    SyncLog log(folder_);
    std::vector<UploadStep> burst = {Step(1), Step(2), Step(3), Step(4)};
    const std::size_t from = OneTurn(*spool, log, [&](const std::string&) {
        for (UploadStep& step : burst) {
            spool->Keep(step);
        }
        log.Probe([&spool, last = burst.back()] { return spool->Written(last); });
    });
    ASSERT_TRUE(WaitFor([&] { return spool->Written(burst.back()); }));
    ProcessMessagesFor(200ms);
    log.Probe({});
    const std::vector<SyncLog::Sync> all = log.Syncs();
    ASSERT_LE(from, all.size());
    const std::vector<SyncLog::Sync> syncs(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    ASSERT_EQ(syncs.size(), burst.size() + 1) << "a sync a record, and one of the folder";
    for (std::size_t i = 0; i < burst.size(); ++i) {
        EXPECT_EQ(syncs[i].Name, TemporaryOf(burst[i].RecordName));
        for (const UploadStep& step : burst) {
            EXPECT_EQ(syncs[i].Folder.count(TemporaryOf(step.RecordName)), 1u) << "each written before the syncs";
            EXPECT_EQ(syncs[i].Folder.count(step.RecordName), 0u) << "none renamed before all are synced";
        }
        EXPECT_FALSE(syncs[i].Settled);
    }
    const SyncLog::Sync& folder = syncs.back();
    EXPECT_EQ(folder.Name, ".");
    for (const UploadStep& step : burst) {
        EXPECT_EQ(folder.Folder.count(step.RecordName), 1u) << "all in place when the folder is synced";
        EXPECT_EQ(folder.Folder.count(TemporaryOf(step.RecordName)), 0u);
        std::string why;
        const auto read = DecodeUploadRecord(ReadText(folder_ / step.RecordName), why);
        ASSERT_TRUE(read) << why;
        EXPECT_EQ(read->Order, step.Order);
    }
    EXPECT_FALSE(folder.Settled) << "settled before the folder's sync";
}

// Two machines end within a millisecond: the second's frame, queued while
// the first's record is synced, reaches the disk before the first's
// identity is written to the memory (a result's record never waits behind a
// memory), and both identities follow.
TEST_F(FolderSync, ARecordQueuedWhileATurnWritesItsOwnGoesBeforeThatTurnsMemories) {
    auto spool = Open(Quick());
    SyncLog log(folder_);
    log.HoldNext();
    UploadStep first = FrameStep(1);
    const std::string firstRecord = spool->KeepAcknowledged(first);
    ASSERT_FALSE(firstRecord.empty());
    ASSERT_TRUE(log.WaitHeld());
    UploadStep second = FrameStep(2);
    second.ResultFrame[27] = '9';  // another pulse: another result
    const std::string secondRecord = spool->KeepAcknowledged(second);
    ASSERT_FALSE(secondRecord.empty());
    log.Release();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / secondRecord) && fs::exists(folder_ / "acknowledged.journal"); }));
    const std::vector<SyncLog::Sync> syncs = log.Syncs();
    const auto secondSync = std::find_if(syncs.begin(), syncs.end(), [&](const SyncLog::Sync& sync) {
        return sync.Name == TemporaryOf(secondRecord);
    });
    ASSERT_NE(secondSync, syncs.end());
    for (const std::string& name : secondSync->Folder) {
        EXPECT_EQ(name.find("acknowledged"), std::string::npos) << name << " was written before the second record";
    }
}

struct FailingRecordCase {
    const char* name;
    std::function<std::string(const std::string& record)> planted;  // a folder at this name
    const char* why;
};
void PrintTo(const FailingRecordCase& c, std::ostream* out) { *out << c.name; }

class FailingRecordOfATurn : public FolderSync, public testing::WithParamInterface<FailingRecordCase> {};

// One record of a turn cannot be written: the others are on disk and
// settled with it; it gets its one line, is not waited for, and is written
// once the disk takes it.
TEST_P(FailingRecordOfATurn, HoldsNoneOfTheOthersBackAndIsWrittenLater) {
    LogCapture log;
    auto spool = Open(Quick());
    SyncLog syncs(folder_);
    std::vector<UploadStep> burst = {Step(1), Step(2), Step(3)};
    fs::path planted;
    OneTurn(*spool, syncs, [&](const std::string& first) {
        planted = folder_ / GetParam().planted(RecordAfter(first, 2));
        fs::create_directory(planted);
        for (UploadStep& step : burst) {
            spool->Keep(step);
        }
    });
    ASSERT_EQ(planted, folder_ / GetParam().planted(burst[1].RecordName)) << "the name foreseen";
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(burst.begin(), burst.end(), [&](const UploadStep& step) { return spool->Written(step); });
    }));
    for (const UploadStep* step : {&burst[0], &burst[2]}) {
        std::string why;
        EXPECT_TRUE(DecodeUploadRecord(ReadText(folder_ / step->RecordName), why)) << step->RecordName << ": " << why;
    }
    const auto lines = [&](const std::string& part) {
        const std::vector<std::string> all = log.Lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_EQ(lines(": not kept on disk yet"), 1) << testing::PrintToString(log.Lines());
    EXPECT_EQ(lines("Result of " + burst[1].What + ": not kept on disk yet (" + GetParam().why), 1);
    ProcessMessagesFor(300ms);  // tried again meanwhile
    EXPECT_EQ(lines(": not kept on disk yet"), 1) << "one line, whatever the tries";

    fs::remove(planted);
    ASSERT_TRUE(WaitFor([&] { return fs::is_regular_file(folder_ / burst[1].RecordName); }));
    EXPECT_TRUE(WaitFor([&] { return log.Saw("Result of " + burst[1].What + ": kept on disk now"); }));
    EXPECT_TRUE(Names(folder_, ".tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingRecordOfATurn,
    testing::Values(FailingRecordCase{"a_folder_at_its_temporary_name", TemporaryOf, "cannot make a temporary file"},
                    FailingRecordCase{"a_folder_at_its_name", [](const std::string& record) { return record; },
                                      "cannot rename into place"}),
    [](const auto& info) { return std::string(info.param.name); });

// The records the server took in one turn go, then the folder is synced
// once for all of them before anything else is done: a power cut after it
// brings none back to be sent again.
TEST_F(FolderSync, ATurnsRemovalsAreFollowedByOneSyncOfTheFolder) {
    auto spool = Open(Quick());
    std::vector<UploadStep> taken = {Step(1), Step(2), Step(3)};
    for (UploadStep& step : taken) {
        spool->Keep(step);
    }
    ASSERT_TRUE(WaitFor([&] { return spool->Written(taken.back()); }));
    SyncLog log(folder_);
    const std::size_t from = OneTurn(*spool, log, [&](const std::string&) {
        for (const UploadStep& step : taken) {
            spool->Drop(step);
        }
    });
    const auto gone = [&](const SyncLog::Sync& sync) {
        return std::none_of(taken.begin(), taken.end(),
                            [&](const UploadStep& step) { return sync.Folder.count(step.RecordName) != 0; });
    };
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<SyncLog::Sync> syncs = log.Syncs();
        return syncs.size() > from && gone(syncs.back());
    })) << "the removals never synced";
    ProcessMessagesFor(300ms);
    const std::vector<SyncLog::Sync> syncs = log.Syncs();
    ASSERT_EQ(syncs.size(), from + 1) << "one sync for the turn's removals, not one each";
    EXPECT_EQ(syncs.back().Name, ".");
}

// A look at the folder claims, finishes, removes and sets aside what an
// ended program left; the folder is synced after all of that and before the
// records reach the main thread, so a power cut then neither brings back a
// name gone nor loses a name claimed.
TEST_F(FolderSync, ATakeOversRenamesAndRemovalsAreSyncedBeforeItsRecordsAreHandedOn) {
    const std::vector<std::string> names = LeaveRecords({Step(1), Step(2), Step(3), Step(4)});
    fs::rename(folder_ / names[1], folder_ / TemporaryOf(names[1]));  // complete, under its temporary name
    const std::string whole = ReadText(folder_ / names[2]);
    fs::remove(folder_ / names[2]);
    WriteText(folder_ / TemporaryOf(names[2]), whole.substr(0, whole.size() / 2));  // cut
    WriteText(folder_ / names[3], "garbled");
    fs::copy_file(folder_ / names[0], folder_ / RecordAfter(names[0], 100));  // a second copy of one result
    const auto listing = [&] {
        std::set<std::string> listed;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(kept::kRecordSuffix) || name.ends_with(kept::kTempSuffix) ||
                name.ends_with(kept::kDamagedSuffix)) {
                listed.insert(name);
            }
        }
        return listed;
    };

    SyncLog log(folder_);
    std::optional<std::set<std::string>> lastSynced;
    std::set<std::string> handedOn;
    auto next = std::make_unique<ResultSpool>(folder_, [&](std::vector<UploadStep> steps) {
        handedOn = listing();
        const std::vector<SyncLog::Sync> syncs = log.Syncs();
        for (const SyncLog::Sync& sync : syncs) {
            if (sync.Name == ".") {
                lastSynced = sync.Folder;
            }
        }
        recovered_.insert(recovered_.end(), steps.begin(), steps.end());
    });
    ASSERT_TRUE(WaitFor([&] { return !recovered_.empty(); }));
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_TRUE(lastSynced) << "the folder was not synced before the records were handed on";
    std::erase_if(*lastSynced, [](const std::string& name) {
        return !name.ends_with(kept::kRecordSuffix) && !name.ends_with(kept::kTempSuffix) &&
               !name.ends_with(kept::kDamagedSuffix);
    });
    EXPECT_EQ(*lastSynced, handedOn);
    EXPECT_EQ(handedOn.size(), 3u) << testing::PrintToString(handedOn);  // two claimed, one set aside
    EXPECT_EQ(handedOn.count(names[3] + kept::kDamagedSuffix), 1u);
}

}  // namespace
