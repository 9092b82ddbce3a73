// The process-wide variables and server tables, with their start values.
#include "engine/settings_model/Globals.h"

#include <cstring>

#include "platform/text/Text.h"

std::string PrimaryAddress = "0";
std::wstring PrimaryUsername;
std::wstring PrimaryPassword;
std::wstring SecondaryAddress;
std::wstring SecondaryUsername;
std::wstring SecondaryPassword;

// A function-local static is built on its first call, so the mutex exists even when another file's
// start-up code locks it first. Being recursive, it can be locked again by a thread that already
// holds it.
std::recursive_mutex& ServerTextsMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// All three texts are copied under one lock, so the caller never gets an address from one write
// and credentials from another. Only the secondary address is stored wide and needs converting to
// UTF-8.
ServerTexts ReadServerTexts(bool secondary) {
    std::scoped_lock lock(ServerTextsMutex());
    if (secondary) {
        return ServerTexts{WideToUtf8(SecondaryAddress), SecondaryUsername, SecondaryPassword};
    }
    return ServerTexts{PrimaryAddress, PrimaryUsername, PrimaryPassword};
}

bool SecondaryServerConfigured = false;
std::atomic<bool> UseSecondaryServer{false};
std::atomic<int> PrimaryEquipmentId{0};
std::atomic<int> SecondaryEquipmentId{0};
int PrimaryFacilityId = 0;
int SecondaryFacilityId = 0;
std::wstring GreetingText;
std::string GreetingUtf8;
int MaxDatapoints = 0;
std::atomic<bool> SendLogs{false};
bool UseZephraBoxPorts = false;
bool UseZephraPanelPort = false;
int BaudRate = 38400;
int DataBits = 8;
int StopBits = 1;

int EquipmentIdOf(bool secondary) {
    return secondary ? SecondaryEquipmentId.load(std::memory_order_relaxed)
                     : PrimaryEquipmentId.load(std::memory_order_relaxed);
}

AvailableActivityTable ActiveAvailableActivities;
AvailableActivityTable PrimaryAvailableActivities;
AvailableActivityTable SecondaryAvailableActivities;
MachineTable ActiveMachines;
MachineTable PrimaryMachines;
MachineTable SecondaryMachines;

// Linear search in which the first entry with a matching id wins. On no match it returns 0 and
// leaves `manufacturer` as the caller set it.
int FindActiveMachine(int machines_list_id, int& manufacturer) {
    for (const WebMachine& machine : ActiveMachines) {
        if (machine.id == machines_list_id) {
            manufacturer = machine.manufacturer;
            return machine.machine_id;
        }
    }
    return 0;
}

// If activity 7 maps to machines-list entry 3, and entry 3 is not in ActiveMachines, the result is
// 7's activity type, machine_id becomes 0 and manufacturer is left unchanged.
int FindMachineForActivity(int activity_id, int& machine_id, int& manufacturer) {
    auto found = ActiveAvailableActivities.find(activity_id);
    if (found == ActiveAvailableActivities.end()) {
        return 0;
    }
    machine_id = FindActiveMachine(found->second.machine, manufacturer);
    return found->second.activity_type;
}

void ClearServerTables() {
    ActiveMachines.clear();
    PrimaryMachines.clear();
    SecondaryMachines.clear();
    ActiveAvailableActivities.clear();
    PrimaryAvailableActivities.clear();
    SecondaryAvailableActivities.clear();
}

// For L"ab" the buffer holds 'a', 'b', '\0' (size + 1 bytes), and the caller owns it.
std::unique_ptr<char[]> ToUtf8CString(const std::wstring& text) {
    const std::string utf8 = WideToUtf8(text);
    auto bytes = std::make_unique<char[]>(utf8.size() + 1);
    std::memcpy(bytes.get(), utf8.data(), utf8.size());
    bytes[utf8.size()] = '\0';
    return bytes;
}

// The server texts are reset in their own block, so the lock is released before the rest is reset.
void ResetGlobalsForTest() {
    {
        std::scoped_lock lock(ServerTextsMutex());
        PrimaryAddress.assign(1, '0');  // (assigning "0" trips a false -Wrestrict in g++ 12)
        PrimaryUsername.clear();
        PrimaryPassword.clear();
        SecondaryAddress.clear();
        SecondaryUsername.clear();
        SecondaryPassword.clear();
    }
    SecondaryServerConfigured = false;
    UseSecondaryServer = false;
    PrimaryEquipmentId = 0;
    SecondaryEquipmentId = 0;
    PrimaryFacilityId = 0;
    SecondaryFacilityId = 0;
    GreetingText.clear();
    GreetingUtf8.clear();
    MaxDatapoints = 0;
    SendLogs = false;
    UseZephraBoxPorts = false;
    UseZephraPanelPort = false;
    BaudRate = 38400;
    DataBits = 8;
    StopBits = 1;
    ClearServerTables();
}
