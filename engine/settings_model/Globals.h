// Process-wide settings and state of the engine, and the cached server tables.
//
// Everything here belongs to the main thread, except what the port threads and
// the equipment-event sender touch as well: the flags and ids they read are
// atomics, and the six server texts are read and written under
// ServerTextsMutex() (use ReadServerTexts / the writers below).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The service the service program runs as, which the desktop window stops
// while it is open and starts again when it closes.
inline constexpr const wchar_t* QuintarServiceName = L"Kelvo_Quintar_Interface";

// One available activity of a server.
struct webAvailable_Activity {
    int id = 0;
    int activity_type = 0;
    int machine = 0;
    int facility = 0;
    int machine_mode = 0;
    int ExerciseTypeID = 1;
    std::wstring picture;
    std::wstring name;

    void SetPicture(std::wstring text) { picture = std::move(text); }
    void SetName(std::wstring text) { name = std::move(text); }
};

// One entry of a server's machines list.
struct WebMachine {
    int id = 0;
    int machine_id = 0;
    int manufacturer = 0;
    std::string body;
    std::wstring name;

    void SetBody(std::string text) { body = std::move(text); }
    void SetName(std::wstring text) { name = std::move(text); }
};

using AvailableActivityTable = std::map<int, webAvailable_Activity>;
using MachineTable = std::vector<WebMachine>;

// --- server connection texts (guarded by ServerTextsMutex) -----------------
extern std::string PrimaryAddress;     // 8-bit, "0" at start
extern std::wstring PrimaryUsername;
extern std::wstring PrimaryPassword;
extern std::wstring SecondaryAddress;
extern std::wstring SecondaryUsername;
extern std::wstring SecondaryPassword;
std::recursive_mutex& ServerTextsMutex();

// One server's address and credentials, read together under the lock.
struct ServerTexts {
    std::string address;  // UTF-8
    std::wstring username;
    std::wstring password;

    // A link uses the server only with all three set.
    bool Complete() const { return !address.empty() && !username.empty() && !password.empty(); }
};
ServerTexts ReadServerTexts(bool secondary);

// --- flags and ids ---------------------------------------------------------
extern bool SecondaryServerConfigured;
extern std::atomic<bool> UseSecondaryServer;
extern std::atomic<int> PrimaryEquipmentId;
extern std::atomic<int> SecondaryEquipmentId;
extern int PrimaryFacilityId;
extern int SecondaryFacilityId;
extern std::wstring GreetingText;
extern std::string GreetingUtf8;
extern int MaxDatapoints;
extern std::atomic<bool> SendLogs;
extern bool UseZephraBoxPorts;
extern bool UseZephraPanelPort;
extern int BaudRate;
extern int DataBits;
extern int StopBits;

// The equipment id of this installation on the primary or the second server
// (0 when none is known).
int EquipmentIdOf(bool secondary);

// --- server tables (main thread only) --------------------------------------
extern AvailableActivityTable ActiveAvailableActivities;
extern AvailableActivityTable PrimaryAvailableActivities;
extern AvailableActivityTable SecondaryAvailableActivities;
extern MachineTable ActiveMachines;
extern MachineTable PrimaryMachines;
extern MachineTable SecondaryMachines;

// Activity type of an available activity; fills the machine id (0 when its
// machine is not listed) and the manufacturer (left alone when not listed).
// An unknown activity returns 0 and writes neither.
int FindMachineForActivity(int activity_id, int& machine_id, int& manufacturer);
// Machine id of a machines-list entry; writes the manufacturer when found.
int FindActiveMachine(int machines_list_id, int& manufacturer);
void ClearServerTables();

// The UTF-8 bytes of a wide text followed by one zero byte.
std::unique_ptr<char[]> ToUtf8CString(const std::wstring& text);

// Puts every process-wide value back to its start value (tests, and a
// front end that starts over).
void ResetGlobalsForTest();
