// Shared pieces of the card-login and result-upload tests (see the header).
#include "tests/engine/server/LinkTestSupport.h"

#include <ctime>
#include <map>
#include <regex>
#include <stdexcept>

#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"

namespace link_test {

namespace {

// The form in which the server gives visit logins; StampAfter parses with it too, so both helpers
// stay in step with it.
constexpr const char* kServerTimeForm = "%Y-%m-%d %H:%M:%S";
// Milliseconds are always written as .000, because FormatUtc starts from a whole-second time_t;
// MaskStamps matches this form.
constexpr const char* kStampForm = "%Y-%m-%dT%H:%M:%S.000Z";

// gmtime_r breaks the time down as UTC, so output does not depend on the test machine's time zone;
// the 64-byte buffer easily holds either form, e.g. the 24 characters of
// "2024-03-05T07:08:09.000Z".
std::string FormatUtc(std::time_t when, const char* form)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, form, &parts);
    return text;
}

// Only kTreadmillActivity gets the speed-and-elevation plan; every other id, kBikeActivity
// included, gets the watt plan.
std::string SettingsOf(int activity)
{
    if (activity == kTreadmillActivity)
        return R"({"units":"kmh","pofm":20,"steps":[{"elevation":1.5,"speed":5.5,"time":300,"HR":110}]})";
    // Text beyond ASCII goes back to the server as received, in UTF-8.
    return R"({"units":"watt","pofm":10,"HR_abort":true,"note":"Zoë's plan","steps":[{"res":10,"rpm":80,"time":60,"HR":120}]})";
}

// Same two-way choice as SettingsOf, so any id other than the treadmill's is named as the bike.
const char* NameOf(int activity)
{
    return activity == kTreadmillActivity ? "Treadmill walk" : "Bike intervals";
}

// The bike activity entry carries 101 and the treadmill's 102, the ids given to the two machines
// below; MakeLink fills the primary and second tables with these same values.
void FillTables(AvailableActivityTable& activities, MachineTable& machines)
{
    activities[kBikeActivity] = webAvailable_Activity{kBikeActivity, 13, 101, 3, 0, 1, L"bike", L"Bike"};
    activities[kTreadmillActivity] = webAvailable_Activity{kTreadmillActivity, 14, 102, 3, 0, 1, L"run", L"Run"};
    machines = {WebMachine{101, 1, 5, "Quintar Bike", L"Bike"}, WebMachine{102, 2, 5, "Quintar Treadmill", L"Run"}};
}

}  // namespace

// Counts back from the wall clock, not the link's stepped clock: 90 s ago at 12:00:00 UTC gives
// "... 11:58:30".
std::string ServerTimeAgo(std::chrono::seconds ago)
{
    const auto when = std::chrono::system_clock::now() - ago;
    return FormatUtc(std::chrono::system_clock::to_time_t(when), kServerTimeForm);
}

// timegm reads the parsed parts as UTC, matching FormatUtc; "2024-03-05 07:08:09" plus 60 s gives
// "2024-03-05T07:09:09.000Z". Text not in the server form throws.
std::string StampAfter(const std::string& serverTime, std::chrono::seconds later)
{
    std::tm parts{};
    if (strptime(serverTime.c_str(), kServerTimeForm, &parts) == nullptr)
        throw std::invalid_argument("not a server time: " + serverTime);
    return FormatUtc(timegm(&parts) + later.count(), kStampForm);
}

std::string MaskStamps(const std::string& text)
{
    // Built once across calls; it matches any three millisecond digits, not only the .000 this
    // file writes.
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    return std::regex_replace(text, stamp, "<now>");
}

// firstName and rfid are spliced into the JSON as they are, so they must hold no quotes or
// backslashes.
std::string MemberAnswer(const std::string& firstName, const std::string& rfid, int id)
{
    return R"([{"id":)" + std::to_string(id) + R"(,"first_name":")" + firstName +
           R"(","last_name":"Berg","is_active":true,"card":[{"card_type":1,"id":301,"rfid_number":")" + rfid +
           R"(","expiry_date":null}],"physical_attributes":{"weight":72000}}])";
}

// One current programme holding one exercise, named by NameOf and carrying SettingsOf for that
// activity.
std::string ProgrammeAnswer(int activity)
{
    return R"([{"current":true,"id":900,"name":"Monday","training_category":2,"active":true,"facility":3,)"
           R"("fast_mode":0,"activities":[{"active":true,"activity_name":")" +
           std::string(NameOf(activity)) + R"(","activity":)" + std::to_string(activity) +
           R"(,"settings":)" + SettingsOf(activity) + "}]}]";
}

std::string VisitObject(int id, const std::string& login, const std::vector<VisitActivity>& activities, int user)
{
    std::string text = R"({"id":)" + std::to_string(id) + R"(,"visit_type":1,"facility":3,"user":)" +
                       std::to_string(user) + R"(,"login":")" +
                       login + R"(","logout":null,"training_program":900,"activities":[)";
    // A comma goes before every object but the first; an empty list gives "activities":[].
    for (std::size_t i = 0; i < activities.size(); ++i) {
        const VisitActivity& a = activities[i];
        if (i > 0)
            text += ",";
        text += R"({"activity_name":")" + std::string(NameOf(a.activity)) + R"(","status":")" + a.status +
                R"(","activity":)" + std::to_string(a.activity) + R"(,"training_activity":31,"id":)" +
                std::to_string(a.id) + R"(,"settings":)" + SettingsOf(a.activity) + "}";
    }
    return text + "]}";
}

void MachineLinkTest::SetUp()
{
    ResetGlobalsForTest();
}

void MachineLinkTest::TearDown()
{
    // The link goes first, before the retry and event singletons end and the globals reset.
    link_.reset();
    SecondServerRetry::End();
    EquipmentEventCtrl::DestroyInstance();
    ResetGlobalsForTest();
}

void MachineLinkTest::MakeLink(bool withSecondServer)
{
    // The old link goes before owner_ is replaced, so it never outlives the window it posts to.
    link_.reset();
    owner_ = std::make_unique<RecordingWindow>();
    std::map<std::string, std::string> keys = {{"Address", primary_.Address()},
                                               {"AuthUsername", "prim-user"},
                                               {"AuthPassword", "prim-pw"},
                                               {"Greeting", "Hi"},
                                               {"CaCertificateFile", LocalHttpsServer::CaFile()}};
    // Without these keys LoadSettings sees no second server address.
    if (withSecondServer) {
        keys["SecondaryAddress"] = second_.Address();
        keys["SecondaryUsername"] = "second-user";
        keys["SecondaryPassword"] = "second-pw";
    }
    settings_.Write(keys);
    LoadSettings();
    FillTables(PrimaryAvailableActivities, PrimaryMachines);
    FillTables(SecondaryAvailableActivities, SecondaryMachines);
    // The active tables start as the primary's; both sets hold equal values.
    ActiveAvailableActivities = PrimaryAvailableActivities;
    ActiveMachines = PrimaryMachines;

    link_ = std::make_unique<CommunicationCtrl>(kMachineKey, kPort);
    link_->SetOwnerWindow(owner_->Handle());
    // The link reads time from clockMs_, so a test moves time by changing that field.
    link_->SetMonotonicClock([this] { return clockMs_; });
    link_->SetUploadRetryPolicy(UploadRetryPolicy{50, 400, 4});
}

void MachineLinkTest::ServeLogin(LocalHttpsServer& server, const std::string& member, const std::string& programme,
                                 const std::string& lastVisit)
{
    // The member answer is served at both user lookups, by short and by full card RFID.
    server.SetAnswer("GET", kUserTarget, {200, member});
    server.SetAnswer("GET", kSecondUserTarget, {200, member});
    server.SetAnswer("GET", kTrainingsTarget, {200, programme});
    server.SetAnswer("GET", kLastVisitTarget, {200, lastVisit});
}

std::string MachineLinkTest::Login(const MachineFrame& frame)
{
    std::string reply;
    link_->LoginByCard(kCard, frame, kMachineType, reply);
    return reply;
}

bool MachineLinkTest::WaitForCodes(std::size_t count)
{
    // Waiting on both conditions keeps a message that arrives before the last request ends from
    // stopping the wait early.
    return RunUntil([&] { return owner_->Messages().size() >= count && !link_->RequestPending(); });
}

bool MachineLinkTest::WaitUntilIdle()
{
    return RunUntil([&] { return !link_->RequestPending() && link_->PendingUploadCount() == 0; });
}

std::vector<RecordedRequest> MachineLinkTest::LinkRecords(const LocalHttpsServer& server)
{
    std::vector<RecordedRequest> records;
    for (RecordedRequest& request : server.Requests()) {
        // Event posts go to kEventsTarget apart from the link's own requests; the rest keep their
        // arrival order.
        if (request.Target != kEventsTarget)
            records.push_back(std::move(request));
    }
    return records;
}

RequestList MachineLinkTest::LinkRequests(const LocalHttpsServer& server)
{
    RequestList lines;
    for (const RecordedRequest& request : LinkRecords(server))
        lines.emplace_back(request.Method, request.Target);
    return lines;
}

std::vector<std::string> MachineLinkTest::EventBodies(const LocalHttpsServer& server)
{
    std::vector<std::string> bodies;
    for (const RecordedRequest& request : server.Requests()) {
        if (request.Target == kEventsTarget)
            bodies.push_back(request.Body);
    }
    return bodies;
}

bool MachineLinkTest::WaitForEvents(const LocalHttpsServer& server, std::size_t count)
{
    // Requests are read again on every poll; using >= lets extra posts end the wait too.
    return RunUntil([&] { return EventBodies(server).size() >= count; });
}

}  // namespace link_test
