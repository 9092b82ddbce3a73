// The machines-list reader: one record per element with an id, the target
// replaced on success and ActiveMachines a copy of it.
#include "engine/readers/Machinesparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"
#include "tests/support/log/LogCapture.h"

namespace {

using namespace reader_test;

class MachinesparserTest : public ReadersTest {};

// Ids keeps table order and repeats, so a comparison checks order and duplicates as well as the
// set of ids.
std::vector<int> Ids(const MachineTable& table)
{
    std::vector<int> ids;
    for (const auto& machine : table)
        ids.push_back(machine.id);
    return ids;
}

// A one-machine table with only its id set: it marks a table before a parse, so a later id list
// shows whether the parse replaced it.
MachineTable OneMachine(int id)
{
    WebMachine machine;
    machine.id = id;
    return {machine};
}

struct MachinesCase {
    const char* fixture;
    bool result;
    std::vector<int> ids;  // of the target afterwards (it held machine 1 before)
    const char* shows;
};

// Each fixture is read into PrimaryMachines, and both tables are checked afterwards.
TEST_F(MachinesparserTest, TableOfAnswers)
{
    const MachinesCase cases[] = {
        {"machines/valid.json", true, {101, 102, 101}, "elements without an id or no object are skipped"},
        {"machines/wrong_type.json", true, {101, 102}, "a machine_id that is an object holds no number: 0"},
        {"machines/out_of_range.json", true, {101}, "a machine_id beyond 32 bits: that machine is left out"},
        {"machines/null.json", true, {}, "a null answer lists no machine"},
        {"machines/empty.json", true, {}, "an empty list empties the table"},
        {"machines/not_json.txt", false, {1}, "a text that is no JSON"},
    };
    for (const auto& c : cases) {
        // Both tables are reset for each case so no case sees what the previous one left. Their
        // ids 1 and 2 tell apart a replaced table, a copied one and an untouched one: on failure
        // the target still lists {1} and the active list {2}.
        PrimaryMachines = OneMachine(1);
        ActiveMachines = OneMachine(2);
        EXPECT_EQ(ParseMachinesText(Fixture(c.fixture), PrimaryMachines), c.result) << c.shows;
        EXPECT_EQ(Ids(PrimaryMachines), c.ids) << c.shows;
        // On success the active list is a copy; on failure it keeps what it had.
        EXPECT_EQ(Ids(ActiveMachines), c.result ? c.ids : std::vector<int>{2}) << c.shows;
    }
}

TEST_F(MachinesparserTest, FieldsOfTheRecords)
{
    // The three records come back in answer order: a full one, one missing its texts, and one with
    // a repeated id.
    ASSERT_TRUE(ParseMachines(FixtureJson("machines/valid.json"), PrimaryMachines));
    ASSERT_EQ(PrimaryMachines.size(), 3u);
    const WebMachine& bike = PrimaryMachines[0];
    EXPECT_EQ(bike.body, "Quintar Bike");
    EXPECT_EQ(bike.machine_id, 1);
    EXPECT_EQ(bike.manufacturer, 5);
    EXPECT_EQ(bike.name, L"Bike by the window");
    const WebMachine& treadmill = PrimaryMachines[1];
    EXPECT_EQ(treadmill.body, "");
    EXPECT_EQ(treadmill.name, L"");
    EXPECT_EQ(treadmill.machine_id, 2);
    // The parser does not drop a record whose id is already listed. Its missing keys read as 0 or
    // as an empty text.
    const WebMachine& repeated = PrimaryMachines[2];  // same id: both kept
    EXPECT_EQ(repeated.body, "same id again");
    EXPECT_EQ(repeated.machine_id, 0);
    EXPECT_EQ(repeated.manufacturer, 0);
}

TEST_F(MachinesparserTest, OnlyIdGivesEmptyFieldsAndTextsKeepEveryCharacter)
{
    // SecondaryMachines as the target shows that ActiveMachines follows whichever table was read,
    // not only PrimaryMachines (see the check on 242).
    ASSERT_TRUE(ParseMachinesText(R"([{"id": 9}, {"id": 10, "body": "Läufer ✓", "name": "Läufer ✓"}])", SecondaryMachines));
    ASSERT_EQ(SecondaryMachines.size(), 2u);
    EXPECT_EQ(SecondaryMachines[0].machine_id, 0);
    EXPECT_EQ(SecondaryMachines[0].manufacturer, 0);
    EXPECT_EQ(SecondaryMachines[0].body, "");
    EXPECT_EQ(SecondaryMachines[1].body, "Läufer ✓");  // UTF-8 is the 8-bit code page
    EXPECT_EQ(SecondaryMachines[1].name, L"Läufer ✓");
    EXPECT_EQ(Ids(ActiveMachines), (std::vector<int>{9, 10}));
}

// Reading the same answer twice replaces the table instead of appending to it. Three ids remain,
// not six, in both tables.
TEST_F(MachinesparserTest, RepeatedLoadDoesNotListMachinesTwice)
{
    const JsonNode answer = FixtureJson("machines/valid.json");
    ASSERT_TRUE(ParseMachines(answer, PrimaryMachines));
    ASSERT_TRUE(ParseMachines(answer, PrimaryMachines));
    EXPECT_EQ(Ids(PrimaryMachines), (std::vector<int>{101, 102, 101}));
    EXPECT_EQ(Ids(ActiveMachines), (std::vector<int>{101, 102, 101}));
}

TEST_F(MachinesparserTest, FailedReloadKeepsTheLastGoodList)
{
    ASSERT_TRUE(ParseMachines(FixtureJson("machines/valid.json"), PrimaryMachines));
    // Both entries carry a number beyond 32 bits where an int is needed, so no entry is a machine.
    // The call fails and the list from the first load stays in both tables.
    EXPECT_FALSE(ParseMachinesText(R"([{"id": 4294967296}, {"id": 7, "machine_id": 4294967296}])", PrimaryMachines));
    EXPECT_EQ(Ids(PrimaryMachines), (std::vector<int>{101, 102, 101}));
    EXPECT_EQ(Ids(ActiveMachines), (std::vector<int>{101, 102, 101}));
}

// A machine the reader cannot take is left out and named once; an answer
// that lists entries of which none is a machine is no list at all (a
// portal's or proxy's JSON): the tables stay, the start-up asks again.
TEST_F(MachinesparserTest, AnOddMachineIsLeftOutAndNamedOnce)
{
    struct Case {
        const char* answer;
        bool result;
        std::vector<int> ids;
        // This is a piece of the expected warning text, searched for within the one logged line.
        const char* named;  // in the one warning; nullptr: none
        const char* shows;
    };
    const Case cases[] = {
        {R"([{"id": 2147483648}, {"id": 5}])", true, {5}, "Machines list: 1 of 2 entries left out (entry 1 (id unreadable): ",
         "an id above 2^31"},
        {R"([{"id": 6, "manufacturer": 1e12}, {"id": 5}])", true, {5}, "(id 6: ", "a manufacturer above 2^31"},
        {R"([{"id": 6, "body": {"a": 1}}, {"id": 5}])", true, {6, 5}, nullptr, "a body that is an object is read"},
        {R"({"detail": "Authentication credentials were not provided."})", false, {1}, nullptr,
         "a proxy's JSON object"},
        {R"([{"id": 2147483648}])", false, {1}, nullptr, "no machine at all"},
        {R"([{"name": "x"}, 7])", false, {1}, nullptr, "entries, none of them a machine"},
    };
    for (const auto& c : cases) {
        // Forgetting the entries already named lets each case log its own warning. Otherwise an
        // entry named in an earlier case or test could stay silent here.
        readers_detail::ForgetLeftOutEntries();
        PrimaryMachines = OneMachine(1);
        LogCapture log;
        std::string why;
        // The reason text is filled only on failure. The check below ties an empty reason to a
        // true result.
        EXPECT_EQ(ParseMachines(ParseJson(c.answer), PrimaryMachines, &why), c.result) << c.shows;
        EXPECT_EQ(Ids(PrimaryMachines), c.ids) << c.shows;
        EXPECT_EQ(why.empty(), c.result) << c.shows << ": " << why;
        if (c.named != nullptr) {
            ASSERT_EQ(log.Lines().size(), 1u) << c.shows;
            EXPECT_NE(log.Lines()[0].find(c.named), std::string::npos) << log.Lines()[0];
            // Reading the same answer again must not repeat the warning for entries already named,
            // so the log stays at one line.
            ParseMachines(ParseJson(c.answer), PrimaryMachines, &why);
            EXPECT_EQ(log.Lines().size(), 1u) << c.shows << ": named once";
        } else {
            // A case that names nothing logs nothing. This holds for rejected answers too, which
            // report through the reason text instead.
            EXPECT_TRUE(log.Lines().empty()) << c.shows << ::testing::PrintToString(log.Lines());
        }
    }
}

// The target is the active list itself. It ends as the new list {5}, not that list twice through
// the copy step.
TEST_F(MachinesparserTest, ActiveMachinesAsTargetIsReplacedOnce)
{
    ActiveMachines = OneMachine(2);
    ASSERT_TRUE(ParseMachinesText(R"([{"id": 5}])", ActiveMachines));
    EXPECT_EQ(Ids(ActiveMachines), (std::vector<int>{5}));
}

}  // namespace
