// Results kept on disk: the record's text and its reading, the files a
// spool writes, replaces and removes, the take-over of what an ended
// program left (damaged records set aside, old ones dropped, the order
// kept), the lock that keeps a running program's records its own, and the
// bounds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/ResultSpool.h"
#include "platform/json/Json.h"
#include "platform/messages/Messages.h"
#include "platform/paths/Paths.h"
#include "tests/support/log/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for each WaitFor: the spool's file work is awaited by running messages, not taken as
// done when Keep, Update or Drop returns.
constexpr std::chrono::milliseconds kDeadline = 10s;

// Builds a record of visit 5001 whose activity path and description carry the order, so steps stay
// apart. For example, Step(7) has ActivityPath "7/". With visit false, VisitPath and VisitBody
// stay empty. The note holds a non-ASCII character, so the record text must carry UTF-8 through
// intact.
UploadStep Step(std::uint64_t order, bool visit = true) {
    UploadStep step;
    step.What = "card 1a2b3c4d at machine 0101, visit activity " + std::to_string(order) + " of visit 5001";
    step.ActivityPath = std::to_string(order) + "/";
    step.ActivityBody = R"({"status":"F","note":"Zoë"})";
    step.VisitFollows = visit;
    if (visit) {
        step.VisitPath = "5001/";
        step.VisitBody = R"({"status":"C"})";
    }
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    // Acknowledged now, so a left record is within the take-over's horizon unless a test moves
    // this time back.
    step.AcknowledgedAtMs = WallClockMs();
    step.Order = order;
    return step;
}

// Reads the whole file as bytes, with no newline translation, so the record text is compared
// exactly.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement, so the next line already
// reads the complete bytes, embedded zeros included.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Uses the top level of the folder only. The size check keeps a name shorter than the ending from
// being compared out of range.
std::vector<std::string> Names(const fs::path& folder, const std::string& ending) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// ------------------------------------------------------------ record text

struct RoundTripCase {
    const char* name;
    LinkServer server;
    bool visit;
    // Marks the activity as already sent while a visit still follows; "taken_without_visit" below
    // shows it is refused without one.
    bool activityTaken;
};

class RecordRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Encodes a step and decodes it back field by field, so a field the text loses or misreads fails
// here. why holds the decoder's reason on failure.
TEST_P(RecordRoundTrip, ReadsBackWhatWasWritten) {
    // 1234567890123 is above 2^32 (4294967296), so the order must survive the text form as a full
    // 64-bit number.
    UploadStep step = Step(1234567890123ULL, GetParam().visit);
    step.Server = GetParam().server;
    step.ActivityTaken = GetParam().activityTaken;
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
    EXPECT_EQ(read->AcknowledgedAtMs, step.AcknowledgedAtMs);
    EXPECT_EQ(read->Order, step.Order);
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

// Gives gtest each case's short name to print instead of dumping the struct's bytes.
void PrintTo(const BadRecordCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class BadRecord : public testing::TestWithParam<BadRecordCase> {};

// A bad text must both fail to decode and say why.
TEST_P(BadRecord, IsNoRecord) {
    std::string why;
    EXPECT_FALSE(DecodeUploadRecord(GetParam().text, why));
    EXPECT_FALSE(why.empty());
}

// A valid record that the bad cases change one key at a time, so each case breaks exactly one
// rule.
std::string Good() { return EncodeUploadRecord(Step(42)); }

// Removes one top-level key of the record's JSON, such as "order", and writes the rest back as
// text.
std::string Without(const std::string& key) {
    JsonNode node = ParseJson(Good());
    node.erase(key);
    return node.dump();
}

// Sets one key to a value of the wrong range or kind, such as "order" -1 or "server" "third".
std::string With(const std::string& key, const JsonNode& value) {
    JsonNode node = ParseJson(Good());
    node[key] = value;
    return node.dump();
}

// The cases cover text that is no JSON object, halved text, a missing or other "kept result"
// marker, a missing activity body, an empty activity path, a missing or negative order, an unknown
// server, a visit path without a body, and "activity taken" without a visit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRecord,
    testing::Values(BadRecordCase{"empty", ""}, BadRecordCase{"cut_short", Good().substr(0, Good().size() / 2)},
                    BadRecordCase{"garbled", "\x01\x02 not a record"}, BadRecordCase{"an_array", "[1,2]"},
                    BadRecordCase{"no_format", Without("kept result")},
                    BadRecordCase{"other_format", With("kept result", 2)},
                    BadRecordCase{"no_activity_body", Without("activity body")},
                    BadRecordCase{"empty_activity_path", With("activity path", "")},
                    BadRecordCase{"no_order", Without("order")},
                    BadRecordCase{"negative_order", With("order", -1)},
                    BadRecordCase{"unknown_server", With("server", "third")},
                    BadRecordCase{"visit_path_without_body", Without("visit body")},
                    BadRecordCase{"taken_without_visit",
                                  [] {
                                      // Starts from a record with no visit, so only the added
                                      // taken flag makes it contradictory.
                                      UploadStep step = Step(1, false);
                                      JsonNode node = ParseJson(EncodeUploadRecord(step));
                                      node["activity taken"] = true;
                                      return node.dump();
                                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the spool

class ResultSpoolTest : public testing::Test {
protected:
    // Gives each test its own root, named by process id and test name, so runs do not meet.
    // Leftovers are cleared first, and the root is opened to its owner only. The spool folder
    // inside it is left for the spool to make.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kelvo-spool-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
        folder_ = root_ / kKeptResultsFolderName;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Opens a spool on the test folder whose take-over callback appends every handed-over step to
    // recovered_, in the order given.
    std::unique_ptr<ResultSpool> Open(ResultSpoolLimits limits = {}) {
        return std::make_unique<ResultSpool>(
            folder_, [this](std::vector<UploadStep> steps) {
                for (UploadStep& step : steps) {
                    recovered_.push_back(std::move(step));
                }
            },
            limits);
    }

    // Returns false if kDeadline passes first. Messages keep running meanwhile, so the spool's
    // posted work and callbacks can happen.
    bool WaitFor(const std::function<bool()>& condition) { return ProcessMessagesUntil(condition, kDeadline); }

    // Records an ended program left: written by a spool that is gone.
    std::vector<std::string> LeaveRecords(const std::vector<UploadStep>& steps) {
        // Keep fills in step.RecordName, so each step is a copy whose name is read after the call.
        // Resetting the spool ends it as a program would end, leaving its records for the next
        // Open.
        std::vector<std::string> names;
        auto spool = Open();
        for (UploadStep step : steps) {
            spool->Keep(step);
            names.push_back(step.RecordName);
        }
        spool.reset();
        return names;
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

// The record file must be readable by its owner only (0600), as must the folder (0700). Update
// rewrites the same file, and Drop removes it. A spool that ends with nothing kept must leave the
// folder empty.
TEST_F(ResultSpoolTest, KeepsAResultInAPrivateFileReplacesItAndRemovesItOnceTaken) {
    auto spool = Open();
    UploadStep step = Step(7);
    spool->Keep(step);
    ASSERT_FALSE(step.RecordName.empty());
    const fs::path file = folder_ / step.RecordName;
    // Keep names the record at once, but the file may appear only later, hence the wait.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(file); }));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    step.ActivityTaken = true;
    spool->Update(step);
    std::string why;
    // The rewrite is awaited until the file decodes with the taken flag set.
    ASSERT_TRUE(WaitFor([&] {
        const auto read = DecodeUploadRecord(ReadText(file), why);
        return read && read->ActivityTaken;
    }));

    spool->Drop(step);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(file); }));
    spool.reset();
    EXPECT_TRUE(fs::is_empty(folder_)) << "a program that leaves nothing leaves no lock file either";
}

// Records are written as orders 30, 10, 20. The take-over must hand them on sorted by order (10,
// 20, 30), not by file or writing order.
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

// Of four records, the first is cut to a third, the second becomes ten bytes starting with zeros,
// and the third gets an activity body longer than the bound. Only order 4 may come through. Three
// .damaged files and three "cannot be read" lines must remain.
TEST_F(ResultSpoolTest, DamagedRecordsAreSetAsideWithALineAndTheOthersAreSent) {
    LogCapture log;
    const std::vector<std::string> names = LeaveRecords({Step(1), Step(2), Step(3), Step(4)});
    // Cut short by a power cut; garbled; grown beyond the bound.
    const std::string whole = ReadText(folder_ / names[0]);
    WriteText(folder_ / names[0], whole.substr(0, whole.size() / 3));
    // The length argument keeps the leading zero bytes, which a plain C string would end at.
    WriteText(folder_ / names[1], std::string("\0\0\0garbage", 10));
    ResultSpoolLimits limits;
    // The bound is just above a normal record. For example, a 400-byte record gives 500, and a
    // 500-byte body pushes the record past it.
    limits.MaxRecordBytes = whole.size() + 100;
    JsonNode big = ParseJson(ReadText(folder_ / names[2]));
    big["activity body"] = std::string(limits.MaxRecordBytes, 'x');
    WriteText(folder_ / names[2], big.dump());

    auto next = Open(limits);
    ASSERT_TRUE(WaitFor([&] { return !recovered_.empty(); }));
    next.reset();
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(Names(folder_, ".damaged").size(), 3u);
    int lines = 0;
    for (const std::string& line : log.Lines()) {
        lines += line.find("cannot be read") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 3);
}

TEST_F(ResultSpoolTest, AResultPastTheHorizonIsDroppedWithALineNamingIt) {
    LogCapture log;
    UploadStep old = Step(1);
    // Acknowledged 25 hours ago, this record must be dropped and logged by its What text, not
    // handed over.
    old.AcknowledgedAtMs = WallClockMs() - std::chrono::duration_cast<std::chrono::milliseconds>(25h).count();
    LeaveRecords({old, Step(2)});
    auto next = Open();
    ASSERT_TRUE(WaitFor([&] { return !recovered_.empty(); }));
    next.reset();
    EXPECT_EQ(RecoveredOrders(), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(log.Saw("Kept result of " + old.What + " dropped")) << testing::PrintToString(log.Lines());
    EXPECT_EQ(Names(folder_, ".result").size(), 1u) << "the old one is gone, the other is the next program's";
}

// A second spool rescanning every 100 ms must take nothing for 500 ms (about five rescans) while
// the first runs. After the first ends, it takes the record exactly once; the extra 300 ms catches
// a second hand-over. The one lock file left is the second spool's.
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

// Two spools start together over 40 left records. Their hand-overs together, sorted, must be
// exactly 1 to 40, so no record is taken twice or lost.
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
    // The condition uses >=, so a record taken twice still ends the wait and then fails the
    // comparison.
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

// With room for two records, the third Keep leaves RecordName empty and logs. A Drop frees a place
// at once, so the fourth Keep is named again.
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

// A plain file sits where the folder belongs, so the folder cannot be made. Once the spool is no
// longer in use, Keep names nothing and logs.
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

// The spool makes a missing folder itself; finding it empty, it hands over nothing and stays in
// use.
TEST_F(ResultSpoolTest, NoFolderYetIsNothingToDo) {
    auto spool = Open();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_); }));
    ProcessMessagesFor(100ms);
    EXPECT_TRUE(recovered_.empty());
    EXPECT_TRUE(spool->InUse());
}

}  // namespace

// The build links a Settings.ini beside each program to one file: the
// service and the window then keep their results in one folder, beside the
// file itself, and each takes over what the other left.
TEST_F(ResultSpoolTest, TheFolderIsBesideTheSettingsFileALinkLeadsTo) {
    // Points the common-documents variable at a missing directory so it cannot supply the folder.
    // Both program folders hold links to one Settings.ini, and both must resolve to the
    // kept-results folder beside the real file. The environment and program folder are restored
    // before the check.
    const char* oldDocuments = std::getenv(kCommonDocumentsVariable);
    // Copied now because a later setenv may overwrite the string getenv returned.
    const std::string keptDocuments = oldDocuments != nullptr ? oldDocuments : "";
    ::setenv(kCommonDocumentsVariable, (root_ / "no-common-documents").c_str(), 1);
    fs::create_directories(root_ / "service");
    fs::create_directories(root_ / "desktop");
    WriteText(root_ / "Settings.ini", "[Settings]\n");
    // The relative target resolves from the link's own directory, so both links reach
    // root_/Settings.ini.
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
