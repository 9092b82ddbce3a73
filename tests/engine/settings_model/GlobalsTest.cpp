// Start values of the process-wide state, the table lookups and ToUtf8CString.
#include "engine/settings_model/Globals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class GlobalsTest : public ::testing::Test {
protected:
    // Every fixture test starts and ends with the process-wide state reset, so no test sees values
    // left by another test, whatever order the tests run in.
    void SetUp() override { ResetGlobalsForTest(); }
    void TearDown() override { ResetGlobalsForTest(); }

    // Only id, activity_type and machine are set. The record is stored in
    // ActiveAvailableActivities under its own id. FindMachineForActivity matches its machine field
    // against a WebMachine's id field.
    static void AddActivity(int id, int type, int machine) {
        webAvailable_Activity a;
        a.id = id;
        a.activity_type = type;
        a.machine = machine;
        ActiveAvailableActivities[id] = a;
    }
    // The machine is appended to the list, so the order of the calls is the order of the list.
    // FirstOfTwoMachinesWithTheSameIdWins relies on that order.
    static void AddMachine(int id, int machine_id, int manufacturer) {
        WebMachine m;
        m.id = id;
        m.machine_id = machine_id;
        m.manufacturer = manufacturer;
        ActiveMachines.push_back(m);
    }
};

TEST_F(GlobalsTest, StartValues) {
    // PrimaryAddress starts as the text "0", not as an empty string, unlike the other address and
    // login texts.
    EXPECT_EQ(PrimaryAddress, "0");
    EXPECT_TRUE(PrimaryUsername.empty());
    EXPECT_TRUE(PrimaryPassword.empty());
    EXPECT_TRUE(SecondaryAddress.empty());
    EXPECT_TRUE(GreetingText.empty());
    EXPECT_TRUE(GreetingUtf8.empty());
    EXPECT_EQ(BaudRate, 38400);
    EXPECT_EQ(DataBits, 8);
    EXPECT_EQ(StopBits, 1);
    EXPECT_EQ(MaxDatapoints, 0);
    EXPECT_FALSE(SecondaryServerConfigured);
    EXPECT_FALSE(UseSecondaryServer.load());
    EXPECT_FALSE(SendLogs.load());
    EXPECT_FALSE(UseZephraBoxPorts);
    EXPECT_FALSE(UseZephraPanelPort);
    EXPECT_EQ(PrimaryEquipmentId.load(), 0);
    EXPECT_EQ(SecondaryEquipmentId.load(), 0);
    // Each server's equipment id starts at 0, and EquipmentIdOf gives 0 for both the primary
    // (false) and the secondary (true) server.
    EXPECT_EQ(EquipmentIdOf(false), 0);
    EXPECT_EQ(EquipmentIdOf(true), 0);
    // A default-built activity record has ExerciseTypeID 1, not 0.
    webAvailable_Activity a;
    EXPECT_EQ(a.ExerciseTypeID, 1);
}

TEST_F(GlobalsTest, FindMachineForActivity) {
    struct Case {
        const char* what;
        bool known_activity;
        bool machine_listed;
        int want_type, want_machine_id, want_manufacturer;
    };
    const Case cases[] = {
        {"unknown activity writes neither out-value", false, true, 0, -7, -9},
        {"machine not listed: id 0, manufacturer untouched", true, false, 13, 0, -9},
        {"both known", true, true, 13, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture resets only once per test, so each case resets again. Otherwise the activity
        // and machine added by the last case would still be in the tables.
        ResetGlobalsForTest();
        if (c.known_activity) AddActivity(40, 13, 7);
        if (c.machine_listed) AddMachine(7, 1, 5);
        // The out-values start at -7 and -9, so any write to them shows. For example, with no
        // machine 7 listed, machine_id becomes 0 while manufacturer keeps -9, and the activity
        // type 13 is still returned.
        int machine_id = -7, manufacturer = -9;
        EXPECT_EQ(FindMachineForActivity(40, machine_id, manufacturer), c.want_type);
        EXPECT_EQ(machine_id, c.want_machine_id);
        EXPECT_EQ(manufacturer, c.want_manufacturer);
    }
}

// Both machines have id 7. The lookup takes the first one in push order, giving machine_id 2 and
// manufacturer 5, and the second entry is never used.
TEST_F(GlobalsTest, FirstOfTwoMachinesWithTheSameIdWins) {
    AddActivity(40, 14, 7);
    AddMachine(7, 2, 5);
    AddMachine(7, 3, 6);
    int machine_id = 0, manufacturer = 0;
    EXPECT_EQ(FindMachineForActivity(40, machine_id, manufacturer), 14);
    EXPECT_EQ(machine_id, 2);
    EXPECT_EQ(manufacturer, 5);
}

TEST_F(GlobalsTest, ClearServerTablesEmptiesAllSix) {
    AddActivity(40, 13, 7);
    AddMachine(7, 1, 5);
    PrimaryAvailableActivities = ActiveAvailableActivities;
    SecondaryAvailableActivities = ActiveAvailableActivities;
    PrimaryMachines = ActiveMachines;
    SecondaryMachines = ActiveMachines;
    // ClearServerTables empties the active, primary and secondary copies of both tables. After it,
    // a lookup of activity 40 finds nothing and returns 0.
    ClearServerTables();
    EXPECT_TRUE(ActiveAvailableActivities.empty() && PrimaryAvailableActivities.empty() &&
                SecondaryAvailableActivities.empty());
    EXPECT_TRUE(ActiveMachines.empty() && PrimaryMachines.empty() && SecondaryMachines.empty());
    int machine_id = 0, manufacturer = 0;
    EXPECT_EQ(FindMachineForActivity(40, machine_id, manufacturer), 0);
}

TEST_F(GlobalsTest, EquipmentIdOfTheNamedServer) {
    // EquipmentIdOf(false) reads PrimaryEquipmentId and EquipmentIdOf(true) reads
    // SecondaryEquipmentId.
    PrimaryEquipmentId = 3;
    SecondaryEquipmentId = 8;
    EXPECT_EQ(EquipmentIdOf(false), 3);
    EXPECT_EQ(EquipmentIdOf(true), 8);
}

TEST_F(GlobalsTest, ReadServerTextsGivesTheNamedServer) {
    {
        // The texts are written while holding the lock from ServerTextsMutex. The block ends that
        // lock before ReadServerTexts runs. PrimaryAddress takes a narrow string, while the other
        // texts are wide.
        std::scoped_lock lock(ServerTextsMutex());
        PrimaryAddress = "gym.example:8443";
        PrimaryUsername = L"front";
        SecondaryAddress = L"second.example";
        SecondaryUsername = L"other";
        SecondaryPassword = L"pw";
    }
    ServerTexts primary = ReadServerTexts(false);
    ServerTexts secondary = ReadServerTexts(true);
    EXPECT_EQ(primary.address, "gym.example:8443");
    EXPECT_EQ(primary.username, L"front");
    EXPECT_EQ(secondary.address, "second.example");
    EXPECT_EQ(secondary.password, L"pw");
}

// ToUtf8CString returns an owning pointer to a zero-ended byte buffer. An empty text gives just
// the terminating zero.
TEST(ToUtf8CString, WholeTextAndOneZeroByte) {
    struct Case {
        const char* what;
        std::wstring text;
        std::string utf8;
    };
    const Case cases[] = {
        {"empty text: a single zero byte", L"", ""},
        {"two two-byte letters", L"Grüße", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"Greek, two bytes a letter", L"\u0391\u03B8\u03AE\u03BD\u03B1", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1"},
        {"Chinese, three bytes a letter", L"\u4F60\u597D", "\xE4\xBD\xA0\xE5\xA5\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = ToUtf8CString(c.text);
        // strlen equal to the expected UTF-8 byte count shows the zero byte sits right after the
        // last encoded byte, with no zero inside the text.
        EXPECT_EQ(std::strlen(bytes.get()), c.utf8.size());
        EXPECT_EQ(std::string(bytes.get()), c.utf8);
    }
}

}  // namespace
