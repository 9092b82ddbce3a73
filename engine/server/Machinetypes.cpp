// Machine-type tables: activity code and display name by the second character
// of a MachineType.
#include "engine/server/Machinetypes.h"

#include <array>

namespace {

// The text a frame gives when no machine has been identified.
constexpr std::string_view kNoMachineType = "0";
constexpr const wchar_t* kNoMachineName = L"No machine identified";

struct MachineRow {
    char family_char;
    int activity_code;
    const wchar_t* name;
};

// Rows are tried from the top; the character test is exact ('f' is not 'F').
constexpr std::array<MachineRow, 7> kMachineRows{{
    {'1', 13, L"Quintar Bike"},
    {'F', 13, L"Quintar Bike"},
    {'6', 14, L"Quintar Treadmill"},
    {'3', 15, L"Quintar Upperbody"},
    {'8', 16, L"Quintar Cross Trainer"},
    {'2', 17, L"Quintar Recumbent Bike"},
    {'5', 47, L"Quintar Stepper"},
}};

// The row of a machine type, or none. A text of fewer than two characters
// names no family (no caller passes one; it is read as unknown).
const MachineRow* FindRow(std::string_view machine_type)
{
    if (machine_type.size() < 2)
        return nullptr;
    for (const MachineRow& row : kMachineRows) {
        if (machine_type[1] == row.family_char)
            return &row;
    }
    return nullptr;
}

}  // namespace

int ActivityCodeForMachine(std::string_view machine_type)
{
    if (machine_type == kNoMachineType)
        return 0;
    const MachineRow* row = FindRow(machine_type);
    return row ? row->activity_code : 0;
}

std::wstring MachineName(std::string_view machine_type)
{
    if (machine_type == kNoMachineType)
        return kNoMachineName;
    const MachineRow* row = FindRow(machine_type);
    return row ? row->name : L"";
}
