// The machines-list reader: one record per element with an id, the target
// replaced on success and ActiveMachines a copy of it.
#include "engine/readers/Machinesparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"

namespace {

using namespace reader_test;

class MachinesparserTest : public ReadersTest {};

std::vector<int> Ids(const MachineTable& table)
{
    std::vector<int> ids;
    for (const auto& machine : table)
        ids.push_back(machine.id);
    return ids;
}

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

TEST_F(MachinesparserTest, TableOfAnswers)
{
    const MachinesCase cases[] = {
        {"machines/valid.json", true, {101, 102, 101}, "elements without an id or no object are skipped"},
        {"machines/wrong_type.json", true, {101, 102}, "a machine_id that is an object holds no number: 0"},
        {"machines/out_of_range.json", false, {1}, "a machine_id beyond 32 bits fails, nothing changes"},
        {"machines/null.json", true, {}, "a null answer lists no machine"},
        {"machines/empty.json", true, {}, "an empty list empties the table"},
        {"machines/not_json.txt", false, {1}, "a text that is no JSON"},
    };
    for (const auto& c : cases) {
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
    const WebMachine& repeated = PrimaryMachines[2];  // same id: both kept
    EXPECT_EQ(repeated.body, "same id again");
    EXPECT_EQ(repeated.machine_id, 0);
    EXPECT_EQ(repeated.manufacturer, 0);
}

TEST_F(MachinesparserTest, OnlyIdGivesEmptyFieldsAndTextsKeepEveryCharacter)
{
    ASSERT_TRUE(ParseMachinesText(R"([{"id": 9}, {"id": 10, "body": "Läufer ✓", "name": "Läufer ✓"}])", SecondaryMachines));
    ASSERT_EQ(SecondaryMachines.size(), 2u);
    EXPECT_EQ(SecondaryMachines[0].machine_id, 0);
    EXPECT_EQ(SecondaryMachines[0].manufacturer, 0);
    EXPECT_EQ(SecondaryMachines[0].body, "");
    EXPECT_EQ(SecondaryMachines[1].body, "Läufer ✓");  // UTF-8 is the 8-bit code page
    EXPECT_EQ(SecondaryMachines[1].name, L"Läufer ✓");
    EXPECT_EQ(Ids(ActiveMachines), (std::vector<int>{9, 10}));
}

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
    EXPECT_FALSE(ParseMachines(FixtureJson("machines/out_of_range.json"), PrimaryMachines));
    EXPECT_EQ(Ids(PrimaryMachines), (std::vector<int>{101, 102, 101}));
    EXPECT_EQ(Ids(ActiveMachines), (std::vector<int>{101, 102, 101}));
}

TEST_F(MachinesparserTest, ActiveMachinesAsTargetIsReplacedOnce)
{
    ActiveMachines = OneMachine(2);
    ASSERT_TRUE(ParseMachinesText(R"([{"id": 5}])", ActiveMachines));
    EXPECT_EQ(Ids(ActiveMachines), (std::vector<int>{5}));
}

}  // namespace
