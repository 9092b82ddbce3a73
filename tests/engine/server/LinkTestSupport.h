// Shared pieces of the card-login and result-upload tests: a bike at address
// 05 on ttyUSB0 (machine link "0105"), its login and result frames, the gym
// server's answers for a member, programme and visit, and a fixture with a
// primary and a second local HTTPS server, the server tables of both, and a
// machine link with a clock the test steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/machine_link/Serialdataparser.h"
#include "engine/server/Ccommunicationctrl.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace link_test {

using namespace server_test;
using RequestList = std::vector<std::pair<std::string, std::string>>;

// The card as the port controller passes it, and the bike's frames at
// protocol 2: address 05, head field 20, card D4C3B2A1 in machine order,
// machine type 01.
inline constexpr const char* kCard = "a1b2c3d4";
inline constexpr const wchar_t* kMachineKey = L"0105";
inline constexpr const char* kMachineType = "01";
inline constexpr const char* kPort = "ttyUSB0";
inline const MachineFrame kLoginFrame{"$05L20D4C3B2A10147\r", 2};

inline constexpr const char* kUserTarget = "mach-api/users/?shortcardrfid=a1b2c3d4";
inline constexpr const char* kSecondUserTarget = "mach-api/users/?cardrfid=a1b2c3d4";
inline constexpr const char* kTrainingsTarget = "mach-api/trainings/?userid=77&fortoday";
inline constexpr const char* kLastVisitTarget = "mach-api/visits/?userid=77&last=1";
inline constexpr const char* kVisitsTarget = "mach-api/visits/";
inline constexpr const char* kEventsTarget = "mach-api/equipment_events/";

// Activity ids of the server tables: a bike and a treadmill exercise.
inline constexpr int kBikeActivity = 1;
inline constexpr int kTreadmillActivity = 2;

// "yyyy-mm-dd hh:mm:ss" in UTC, `ago` before now: a visit login as the server
// gives it.
std::string ServerTimeAgo(std::chrono::seconds ago);
// That server time plus `later`, in the system's UTC stamp form
// ("yyyy-mm-ddThh:mm:ss.000Z").
std::string StampAfter(const std::string& serverTime, std::chrono::seconds later);
// Every UTC stamp ("2024-03-05T07:08:09.012Z") in the text becomes "<now>".
std::string MaskStamps(const std::string& text);

std::string MemberAnswer(const std::string& firstName = "Anna", const std::string& rfid = kCard, int id = 77);
// The day's programmes: one current programme (id 900) with one exercise.
std::string ProgrammeAnswer(int activity = kBikeActivity);

struct VisitActivity {
    int id;
    const char* status;
    int activity;
};
// One visit object of member `user` (programme 900, facility 3).
std::string VisitObject(int id, const std::string& login, const std::vector<VisitActivity>& activities,
                        int user = 77);

// A fixture with both servers, their tables and one machine link.
class MachineLinkTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Settings.ini and LoadSettings (with the second server when asked),
    // then a new machine link, its owner, clock and retry pauses (a link made
    // before goes first).
    void MakeLink(bool withSecondServer = false);
    // The three answers of a login up to the last visit.
    void ServeLogin(LocalHttpsServer& server, const std::string& member, const std::string& programme,
                    const std::string& lastVisit);
    // A card login of kCard with kLoginFrame; the reply handed back at once.
    std::string Login(const MachineFrame& frame = kLoginFrame);
    // Runs the loop until the owner got `count` messages and the link is idle.
    bool WaitForCodes(std::size_t count);
    // Runs the loop until the link is idle with no upload left.
    bool WaitUntilIdle();
    // The link's requests at a server, events left out, and the event bodies.
    static RequestList LinkRequests(const LocalHttpsServer& server);
    static std::vector<RecordedRequest> LinkRecords(const LocalHttpsServer& server);
    static std::vector<std::string> EventBodies(const LocalHttpsServer& server);
    // Waits for `count` event posts at the server.
    static bool WaitForEvents(const LocalHttpsServer& server, std::size_t count);

    CapturedOutput output_{true};
    TempSettings settings_;
    LocalHttpsServer primary_;
    LocalHttpsServer second_;
    std::unique_ptr<RecordingWindow> owner_;
    std::unique_ptr<CommunicationCtrl> link_;
    std::uint64_t clockMs_ = 1000000;
};

}  // namespace link_test
