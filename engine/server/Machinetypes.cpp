// Machine-type tables: activity code and display name by the second character
// of a MachineType. The family and activity-code table is the frame codec's
// (one table for the login state and the server link); the names are kept
// here.
#include "engine/server/Machinetypes.h"

#include "engine/machine_link/LoginState.h"

namespace {

// The text a frame gives when no machine has been identified.
constexpr std::string_view kNoMachineType = "0";
constexpr const wchar_t* kNoMachineName = L"No machine identified";
// The family is named by the second character of a machine type.
constexpr std::size_t kFamilyCharPos = 1;

// The family character of a machine type; none for a text of fewer than two
// characters (no caller passes one; it is read as unknown).
char FamilyChar(std::string_view machine_type)
{
    return machine_type.size() > kFamilyCharPos ? machine_type[kFamilyCharPos] : '\0';
}

}  // namespace

int ActivityCodeForMachine(std::string_view machine_type)
{
    if (machine_type == kNoMachineType)
        return 0;
    return ActivityCodeOf(FamilyChar(machine_type));
}

std::wstring MachineName(std::string_view machine_type)
{
    if (machine_type == kNoMachineType)
        return kNoMachineName;
    switch (MachineFamilyOf(FamilyChar(machine_type))) {
    case kFamilyBike:
        return L"Quintar Bike";
    case kFamilyTreadmill:
        return L"Quintar Treadmill";
    case kFamilyUpperBody:
        return L"Quintar Upperbody";
    case kFamilyCrossTrainer:
        return L"Quintar Cross Trainer";
    case kFamilyRecumbentBike:
        return L"Quintar Recumbent Bike";
    case kFamilyStepper:
        return L"Quintar Stepper";
    default:
        return L"";
    }
}
