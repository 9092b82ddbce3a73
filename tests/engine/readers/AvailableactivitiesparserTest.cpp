// The available-activities reader: one record per element under its id, the
// target replaced on success and copied to the table of the server in use.
#include "engine/readers/Availableactivitiesparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"
#include "tests/support/log/LogCapture.h"

namespace {

using namespace reader_test;

class AvailableactivitiesparserTest : public ReadersTest {};

// Collects the keys in the table's own order; the expected lists are ascending, so these
// comparisons hold only if the table iterates in key order.
std::vector<int> Ids(const AvailableActivityTable& table)
{
    std::vector<int> ids;
    for (const auto& [id, activity] : table)
        ids.push_back(id);
    return ids;
}

// A one-record table, its record holding nothing but the id; it marks a table so a test can see
// whether a read left it alone.
AvailableActivityTable OneActivity(int id)
{
    webAvailable_Activity activity;
    activity.id = id;
    return {{id, activity}};
}

struct ActivitiesCase {
    const char* fixture;
    bool result;
    std::vector<int> ids;  // of the target afterwards (it held activity 1 before)
    const char* shows;
};

TEST_F(AvailableactivitiesparserTest, TableOfAnswers)
{
    // On false the target keeps marker 1 and the active table keeps marker 2; on true both hold
    // exactly the ids read, and null or an empty list both give an empty table.
    const ActivitiesCase cases[] = {
        {"activities/valid.json", true, {11, 12, 13}, "three activities"},
        {"activities/missing_facility.json", true, {21, 22}, "the third element lacks \"facility\": left out"},
        {"activities/wrong_type.json", false, {1}, "the only element's all_activity is a text: nothing changes"},
        {"activities/no_name.json", true, {41}, "the service needs no \"name\""},
        {"activities/null.json", true, {}, "a null answer lists no activity"},
        {"activities/empty.json", true, {}, "an empty list empties the table"},
        {"activities/not_json.txt", false, {1}, "a text that is no JSON"},
    };
    for (const auto& c : cases) {
        // Both tables are set again for each case because a successful case replaces them.
        PrimaryAvailableActivities = OneActivity(1);
        ActiveAvailableActivities = OneActivity(2);
        EXPECT_EQ(ParseAvailableActivitiesText(Fixture(c.fixture), PrimaryAvailableActivities), c.result) << c.shows;
        EXPECT_EQ(Ids(PrimaryAvailableActivities), c.ids) << c.shows;
        // The active table changes only when the read succeeds.
        EXPECT_EQ(Ids(ActiveAvailableActivities), c.result ? c.ids : std::vector<int>{2}) << c.shows;
    }
}

// An answer read so lets the start-up go on: objects and arrays where plain
// values belong read as 0 or the empty text.
TEST_F(AvailableactivitiesparserTest, ValuesOfAnUnexpectedTypeAreConvertedNotFailed)
{
    // Element 21 has objects or arrays in every place that takes a number or a text; element 22
    // has plain values throughout and must read normally next to it.
    const char* answer = R"([{"id": 21, "facility": {"id": 3}, "picture": {"url": "bike.png"},
        "all_activity": {"activity_type": [13], "machine": {"id": 101}, "machine_mode": [], "picture": "Bike",
                         "activity_definition": {"global_settings": {"ExerciseTypeID": {"id": 4}}}}},
        {"id": 22, "facility": 3, "picture": "tread.png",
         "all_activity": {"activity_type": 14, "machine": 102, "machine_mode": 1}}])";
    // The read succeeds though every value of element 21 has the wrong type.
    ASSERT_TRUE(ParseAvailableActivitiesText(answer, PrimaryAvailableActivities));
    EXPECT_EQ(Ids(ActiveAvailableActivities), (std::vector<int>{21, 22})) << "the tables are taken into use";
    const auto& odd = PrimaryAvailableActivities.at(21);
    EXPECT_EQ(odd.facility, 0);
    EXPECT_EQ(odd.activity_type, 0);
    EXPECT_EQ(odd.machine, 0);
    EXPECT_EQ(odd.machine_mode, 0);
    EXPECT_EQ(odd.ExerciseTypeID, 0);
    EXPECT_EQ(odd.picture, L"");
    EXPECT_EQ(odd.name, L"Bike") << "an empty picture: the name comes from all_activity";
    EXPECT_EQ(PrimaryAvailableActivities.at(22).machine, 102);
}

TEST_F(AvailableactivitiesparserTest, FieldsOfTheRecords)
{
    // This form takes an already parsed JSON node; the Text form used elsewhere takes the raw
    // answer.
    ASSERT_TRUE(ParseAvailableActivities(FixtureJson("activities/valid.json"), PrimaryAvailableActivities));
    const auto& bike = PrimaryAvailableActivities.at(11);
    EXPECT_EQ(bike.id, 11);
    EXPECT_EQ(bike.activity_type, 13);
    EXPECT_EQ(bike.machine, 101);
    EXPECT_EQ(bike.facility, 3);
    EXPECT_EQ(bike.machine_mode, 1);
    EXPECT_EQ(bike.ExerciseTypeID, 4);
    EXPECT_EQ(bike.picture, L"bike.png");
    EXPECT_EQ(bike.name, L"bike.png");  // the element's picture names it

    const auto& stepper = PrimaryAvailableActivities.at(12);
    EXPECT_EQ(stepper.picture, L"");
    EXPECT_EQ(stepper.name, L"stepper.png");  // from all_activity when the picture is empty
    EXPECT_EQ(stepper.ExerciseTypeID, 1);

    const auto& yoga = PrimaryAvailableActivities.at(13);
    EXPECT_EQ(yoga.facility, 4);
    EXPECT_EQ(yoga.ExerciseTypeID, 1);  // "activity_definition": null
}

TEST_F(AvailableactivitiesparserTest, ExerciseTypeIdAndName)
{
    struct Case {
        const char* all_activity_extra;
        const char* picture;
        bool result;
        int exercise_type;
        const wchar_t* name;
    };
    // ExerciseTypeID is 1 whenever activity_definition, global_settings or ExerciseTypeID is
    // missing or of another type; an explicit 0 is kept. The name is the element's picture, or
    // all_activity's picture when that one is empty; with neither, the whole read fails.
    const Case cases[] = {
        {R"("picture": "all.png")", "", true, 1, L"all.png"},
        {R"("picture": "all.png")", "own.png", true, 1, L"own.png"},
        {R"("other": 1)", "own.png", true, 1, L"own.png"},   // all_activity picture not needed
        {R"("other": 1)", "", false, 0, nullptr},            // ... unless the picture is empty
        {R"("picture": "p", "activity_definition": {})", "", true, 1, L"p"},
        {R"("picture": "p", "activity_definition": {"global_settings": 3})", "", true, 1, L"p"},
        {R"("picture": "p", "activity_definition": {"global_settings": {}})", "", true, 1, L"p"},
        {R"("picture": "p", "activity_definition": {"global_settings": {"ExerciseTypeID": 0}})", "", true, 0, L"p"},
        {R"("picture": "p", "activity_definition": 7)", "", true, 1, L"p"},
    };
    for (const auto& c : cases) {
        // Builds one element with id 5, splicing the case's picture into the element and its extra
        // fields into all_activity.
        const std::string answer = std::string(R"([{"id": 5, "facility": 1, "picture": ")") + c.picture +
                                   R"(", "all_activity": {"activity_type": 12, "machine": 0, "machine_mode": 0, )" +
                                   c.all_activity_extra + "}}]";
        AvailableActivityTable table;
        ASSERT_EQ(ParseAvailableActivitiesText(answer, table), c.result) << answer;
        // A failed read leaves nothing to check in the table.
        if (!c.result)
            continue;
        EXPECT_EQ(table.at(5).ExerciseTypeID, c.exercise_type) << answer;
        EXPECT_EQ(table.at(5).name, c.name) << answer;
    }
}

// One entry the reader cannot take never stops a gym: it is left out, named
// once with its id (or its place) and why, and the rest are used. Read again
// with the same odd entries (the start-up asked again), nothing new is
// logged; other odd entries are news.
TEST_F(AvailableactivitiesparserTest, AnOddEntryIsLeftOutAndNamedOnce)
{
    // A valid entry, placed after the odd one, so every case must still end with just id 5 in both
    // tables.
    const std::string good =
        R"({"id": 5, "facility": 1, "picture": "p", "all_activity": {"activity_type": 13, "machine": 1, "machine_mode": 0}})";
    struct Case {
        const char* odd;
        const char* named;
        const char* shows;
    };
    // An entry is named by its id when that reads as an int; a null or a number has no id;
    // 2147483648 is 2^31, one above the largest 32-bit int, so that id is unreadable. An oversized
    // machine still leaves the id to name the entry.
    const Case cases[] = {
        {R"({"id": 7, "facility": 1, "picture": "p", "all_activity": null})", "id 7: ", "all_activity null"},
        {R"({"id": 8, "facility": 1, "all_activity": {"activity_type": 13, "machine": 1, "machine_mode": 0}})",
         "id 8: ", "no picture"},
        {"null", "entry 1 (no id): ", "a null entry"},
        {"12", "entry 1 (no id): ", "a number entry"},
        {R"({"id": 2147483648, "facility": 1, "picture": "p", "all_activity": {"activity_type": 13, "machine": 1, "machine_mode": 0}})",
         "entry 1 (id unreadable): ", "an id above 2^31"},
        {R"({"id": 9, "facility": 1, "picture": "p", "all_activity": {"activity_type": 13, "machine": 99999999999, "machine_mode": 0}})",
         "id 9: ", "a machine above 2^31"},
    };
    for (const auto& c : cases) {
        // Clears what earlier cases logged, so each case's odd entry counts as news.
        readers_detail::ForgetLeftOutEntries();
        // The odd entry comes first and is called entry 1, so places are counted from 1.
        const std::string answer = "[" + std::string(c.odd) + ", " + good + "]";
        LogCapture log;
        PrimaryAvailableActivities = OneActivity(1);
        ASSERT_TRUE(ParseAvailableActivitiesText(answer, PrimaryAvailableActivities)) << c.shows;
        EXPECT_EQ(Ids(PrimaryAvailableActivities), (std::vector<int>{5})) << c.shows;
        EXPECT_EQ(Ids(ActiveAvailableActivities), (std::vector<int>{5})) << c.shows;
        ASSERT_EQ(log.Lines().size(), 1u) << c.shows << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Saw("Available activities: 1 of 2 entries left out (" + std::string(c.named))) << c.shows;
        // The same answer read again logs nothing more: the line count stays at 1.
        ASSERT_TRUE(ParseAvailableActivitiesText(answer, PrimaryAvailableActivities)) << c.shows;
        EXPECT_EQ(log.Lines().size(), 1u) << c.shows << ": named once";
    }

    // Another odd entry is news; a whole list again says so once.
    LogCapture log;
    // Two null entries are new odd entries, reported together as 2 of 3.
    ASSERT_TRUE(ParseAvailableActivitiesText("[null, null, " + good + "]", PrimaryAvailableActivities));
    EXPECT_TRUE(log.Saw("2 of 3 entries left out (entry 1 (no id): ")) << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(ParseAvailableActivitiesText("[" + good + "]", PrimaryAvailableActivities));
    ASSERT_TRUE(ParseAvailableActivitiesText("[" + good + "]", PrimaryAvailableActivities));
    // After a list with no odd entries the recovery is logged once; the second clean read adds
    // nothing, leaving two lines in all.
    EXPECT_TRUE(log.Saw("Available activities: every entry read again")) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Lines().size(), 2u) << ::testing::PrintToString(log.Lines());
}

// A list of thousands of odd entries names a few of them in one line.
TEST_F(AvailableactivitiesparserTest, ManyOddEntriesMakeOneLineOfBoundedLength)
{
    // Each of the 10000 entries lacks picture and all_activity, so all are left out; with the
    // final good entry the list holds 10001.
    std::string answer = "[";
    for (int i = 0; i < 10000; ++i)
        answer += R"({"id": )" + std::to_string(100 + i) + R"(, "facility": 1}, )";
    answer += R"({"id": 5, "facility": 1, "picture": "p", "all_activity": {"activity_type": 13, "machine": 1, "machine_mode": 0}}])";
    LogCapture log;
    ASSERT_TRUE(ParseAvailableActivitiesText(answer, SecondaryAvailableActivities));
    EXPECT_EQ(Ids(SecondaryAvailableActivities), (std::vector<int>{5}));
    ASSERT_EQ(log.Lines().size(), 1u);
    const std::string line = log.Lines()[0];
    // The target is the second server's table, so the message names it; the first odd id, 100,
    // comes first.
    EXPECT_TRUE(line.starts_with("Available activities of the second server: 10000 of 10001 entries left out (id 100: "))
        << line;
    // 9990 more means 10 of the 10000 are named, which keeps the line under 2000 characters.
    EXPECT_NE(line.find("; and 9990 more)"), std::string::npos) << line;
    EXPECT_LT(line.size(), 2000u);
}

// With a repeated id the later element replaces the earlier one, every field included.
TEST_F(AvailableactivitiesparserTest, SameIdTwiceKeepsTheLater)
{
    ASSERT_TRUE(ParseAvailableActivitiesText(
        R"([{"id": 5, "facility": 1, "picture": "a", "all_activity": {"activity_type": 13, "machine": 1, "machine_mode": 0}},
            {"id": 5, "facility": 2, "picture": "b", "all_activity": {"activity_type": 14, "machine": 2, "machine_mode": 0}}])",
        PrimaryAvailableActivities));
    ASSERT_EQ(PrimaryAvailableActivities.size(), 1u);
    EXPECT_EQ(PrimaryAvailableActivities.at(5).activity_type, 14);
    EXPECT_EQ(PrimaryAvailableActivities.at(5).picture, L"b");
}

// A reload replaces the table instead of merging: 11 and 13, listed before, are gone.
TEST_F(AvailableactivitiesparserTest, RepeatedLoadDropsActivitiesNoLongerListed)
{
    ASSERT_TRUE(ParseAvailableActivities(FixtureJson("activities/valid.json"), PrimaryAvailableActivities));
    ASSERT_TRUE(ParseAvailableActivitiesText(
        R"([{"id": 12, "facility": 3, "picture": "x", "all_activity": {"activity_type": 47, "machine": 103, "machine_mode": 2}}])",
        PrimaryAvailableActivities));
    EXPECT_EQ(Ids(PrimaryAvailableActivities), (std::vector<int>{12}));
    EXPECT_EQ(Ids(ActiveAvailableActivities), (std::vector<int>{12}));
}

// A failed reload leaves both the target and the active table as the last good read left them.
TEST_F(AvailableactivitiesparserTest, FailedReloadKeepsTheLastGoodTable)
{
    ASSERT_TRUE(ParseAvailableActivities(FixtureJson("activities/valid.json"), PrimaryAvailableActivities));
    EXPECT_FALSE(ParseAvailableActivities(FixtureJson("activities/wrong_type.json"), PrimaryAvailableActivities));
    EXPECT_EQ(Ids(PrimaryAvailableActivities), (std::vector<int>{11, 12, 13}));
    EXPECT_EQ(Ids(ActiveAvailableActivities), (std::vector<int>{11, 12, 13}));
}

TEST_F(AvailableactivitiesparserTest, CopiesGoToActiveAndTheCacheOfTheServerInUse)
{
    const JsonNode answer = FixtureJson("activities/valid.json");

    // The second server in use, its own table as target.
    UseSecondaryServer = true;
    SecondaryServerConfigured = true;
    ASSERT_TRUE(ParseAvailableActivities(answer, SecondaryAvailableActivities));
    EXPECT_EQ(Ids(ActiveAvailableActivities), (std::vector<int>{11, 12, 13}));
    EXPECT_TRUE(PrimaryAvailableActivities.empty());

    // The active table as target: the cache of the server in use gets a copy.
    ResetGlobalsForTest();
    // With the active table as target, after the reset, the copy goes to the primary table and the
    // second server's table stays empty.
    ASSERT_TRUE(ParseAvailableActivities(answer, ActiveAvailableActivities));
    EXPECT_EQ(Ids(PrimaryAvailableActivities), (std::vector<int>{11, 12, 13}));
    EXPECT_TRUE(SecondaryAvailableActivities.empty());

    // A table of neither server: both copies made.
    ResetGlobalsForTest();
    // A table that is neither server's cache makes both copies: the active table and the primary
    // one.
    AvailableActivityTable other;
    ASSERT_TRUE(ParseAvailableActivities(answer, other));
    EXPECT_EQ(Ids(ActiveAvailableActivities), (std::vector<int>{11, 12, 13}));
    EXPECT_EQ(Ids(PrimaryAvailableActivities), (std::vector<int>{11, 12, 13}));
}

TEST_F(AvailableactivitiesparserTest, DesktopListsMachineActivitiesUnderTheServerHeading)
{
    DebugCapture desktop;
    ASSERT_TRUE(ParseAvailableActivities(FixtureJson("activities/valid.json"), PrimaryAvailableActivities));
    UseSecondaryServer = true;
    // An empty list read while the second server is in use adds only the second server's heading;
    // the third activity of valid.json is never listed.
    ASSERT_TRUE(ParseAvailableActivitiesText("[]", PrimaryAvailableActivities));
    EXPECT_EQ(desktop.Lines(DebugMemo::MachineList),
              (std::vector<std::wstring>{L"Primary Server:", L"Quintar Bike", L"Quintar Stepper", L"Secondary Server:"}));
    // Reading activities writes nothing to the server-data memo.
    EXPECT_TRUE(desktop.Lines(DebugMemo::ServerData).empty());
}

TEST_F(AvailableactivitiesparserTest, DesktopNeedsNamesOfMachineActivitiesOnly)
{
    DebugCapture desktop;
    // With the picture "p", types 12, 18, 46 and 48 read successfully while the desktop is
    // captured.
    for (int type : {12, 18, 46, 48}) {
        const std::string answer = R"([{"id": 5, "facility": 1, "picture": "p", "all_activity": {"activity_type": )" +
                                   std::to_string(type) + R"(, "machine": 0, "machine_mode": 0}}])";
        EXPECT_TRUE(ParseAvailableActivitiesText(answer, PrimaryAvailableActivities)) << type;
    }
    // Types 13, 17 and 47 fail the whole read under capture, though the same answer gives a
    // picture-based name.
    for (int type : {13, 17, 47}) {
        const std::string answer = R"([{"id": 5, "facility": 1, "picture": "p", "all_activity": {"activity_type": )" +
                                   std::to_string(type) + R"(, "machine": 0, "machine_mode": 0}}])";
        EXPECT_FALSE(ParseAvailableActivitiesText(answer, PrimaryAvailableActivities)) << type;
    }
    // no_name.json reads successfully without capture, as TableOfAnswers shows, but fails here.
    EXPECT_FALSE(ParseAvailableActivities(FixtureJson("activities/no_name.json"), PrimaryAvailableActivities));
}

}  // namespace
