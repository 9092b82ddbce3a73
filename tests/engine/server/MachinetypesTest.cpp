// Machine-type tables: activity code and display name by MachineType.
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Machinetypes.h"

#include <gtest/gtest.h>

namespace {

struct MachineTypeCase {
    const char* machineType;
    int activityCode;
    const wchar_t* name;
};

// Each row is checked against both the free functions and CommunicationCtrl's static ones, so the
// two tables must agree. For two-character types only the second character counts ("A6" is the
// treadmill like "06"), and it is matched case-sensitively. A one-character type is named only for
// "0".
TEST(MachineTypes, ActivityCodeAndNameBySecondCharacter)
{
    const MachineTypeCase cases[] = {
        {"0F", 13, L"Quintar Bike"},
        {"01", 13, L"Quintar Bike"},
        {"0f", 0, L""},  // the test is exact: 'f' is not 'F'
        {"06", 14, L"Quintar Treadmill"},
        {"03", 15, L"Quintar Upperbody"},
        {"08", 16, L"Quintar Cross Trainer"},
        {"02", 17, L"Quintar Recumbent Bike"},
        {"05", 47, L"Quintar Stepper"},
        {"04", 0, L""},
        {"A6", 14, L"Quintar Treadmill"},  // only the second character counts
        {"0", 0, L"No machine identified"},
        {"", 0, L""},
        {"1", 0, L""},
    };
    for (const MachineTypeCase& c : cases) {
        // Labels every failed expectation with the machine type string, so the failing row shows
        // among the thirteen.
        SCOPED_TRACE(c.machineType);
        EXPECT_EQ(ActivityCodeForMachine(c.machineType), c.activityCode);
        EXPECT_EQ(MachineName(c.machineType), c.name);
        EXPECT_EQ(CommunicationCtrl::ActivityCodeForMachine(c.machineType), c.activityCode);
        EXPECT_EQ(CommunicationCtrl::MachineName(c.machineType), c.name);
    }
}

}  // namespace
