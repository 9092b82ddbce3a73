// The gym server's answers and the readers of what it received (see the header).
#include "tests/support/engine/GymServerScript.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace gym {

namespace {

// The bike programme: 3 steps of 60 s, 100 W, 60 rpm; 60 data points.
constexpr const char* kBikeSettings =
    R"({"units":"watt","pofm":60,"HR_abort":false,"steps":[{"res":100,"rpm":60,"time":60,"HR":120},)"
    R"({"res":100,"rpm":60,"time":60,"HR":120},{"res":100,"rpm":60,"time":60,"HR":120}]})";

// A server time ("yyyy-mm-dd hh:mm:ss", UTC) `ago` before now.
std::string ServerTimeAgo(std::chrono::seconds ago) {
    // to_time_t drops the fraction of a second; at 12:01:30.7 with ago of 60 s the text is "…
    // 12:00:30".
    const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
    std::tm parts{};
    // gmtime_r gives UTC into a local struct, unlike gmtime's shared one.
    gmtime_r(&when, &parts);
    char text[32];
    // The 19 characters and the terminator fit in 32.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// dump() without an indent gives compact JSON, with no spaces, like the raw-string answers.
std::string Json(const nlohmann::json& value) { return value.dump(); }

}  // namespace

Member Bo() {
    Member bo;
    bo.Id = 78;
    bo.FirstName = "Bo";
    bo.Card = "5e6f7a8b";
    bo.WeightGrams = 80000;
    bo.VisitId = 5002;
    bo.VisitActivityId = 6002;
    return bo;
}

std::string UserTarget(const Member& member) { return "mach-api/users/?shortcardrfid=" + member.Card; }

std::string TrainingsTarget(const Member& member) {
    return "mach-api/trainings/?userid=" + std::to_string(member.Id) + "&fortoday";
}

std::string LastVisitTarget(const Member& member) {
    return "mach-api/visits/?userid=" + std::to_string(member.Id) + "&last=1";
}

std::string ActivityTarget(const Member& member) {
    return "mach-api/visits_activities/" + std::to_string(member.VisitActivityId) + "/";
}

std::string VisitTarget(const Member& member) { return "mach-api/visits/" + std::to_string(member.VisitId) + "/"; }

void ServeStartup(LocalHttpsServer& server, int equipmentId) {
    using nlohmann::json;
    // A one-element array whose id is equipmentId, so a test can make the server announce another
    // equipment record.
    server.SetAnswer("GET", kEquipmentTarget, {200, Json(json::array({json{{"id", equipmentId}, {"facility", 3}}}))});
    const json allActivity{{"activity_type", 13}, {"machine", 1}, {"machine_mode", 0}, {"name", "Ride"}, {"picture", "Ride"}};
    // The activity's id kBikeActivity is the value that visits and the day's programme give as
    // "activity".
    server.SetAnswer("GET", kActivitiesTarget,
                     {200, Json(json::array({json{{"id", kBikeActivity},
                                                  {"facility", 3},
                                                  {"picture", "Ride"},
                                                  {"all_activity", allActivity}}}))});
    // Its id 1 is the "machine" of allActivity above.
    server.SetAnswer("GET", kMachinesTarget,
                     {200, Json(json::array({json{{"id", 1}, {"machine_id", 1}, {"manufacturer", 5}, {"name", "Bike"},
                                                  {"body", "b"}}}))});
    // A single answer repeats for every later request (see Impl::Handle), so each event POST gets
    // 201.
    server.SetAnswer("POST", kEventsTarget, {201, R"({"id":1})"});
}

std::string VisitObject(const Member& member) { return VisitWithBikeExercises(member, {member.VisitActivityId}); }

std::string VisitWithBikeExercises(const Member& member, const std::vector<int>& activityIds,
                                   std::chrono::seconds startedAgo) {
    std::string activities;
    // A comma goes before every entry but the first; an empty list gives "activities":[].
    for (const int id : activityIds) {
        activities += std::string(activities.empty() ? "" : ",") +
                      R"({"activity_name":"Ride","status":"N","activity":)" + std::to_string(kBikeActivity) +
                      R"(,"training_activity":31,"id":)" + std::to_string(id) + R"(,"settings":)" + kBikeSettings + "}";
    }
    // login lies startedAgo in the past and logout is null, so the visit reads as still open.
    return R"({"id":)" + std::to_string(member.VisitId) + R"(,"visit_type":1,"facility":3,"user":)" +
           std::to_string(member.Id) + R"(,"login":")" + ServerTimeAgo(startedAgo) +
           R"(","logout":null,"training_program":900,"activities":[)" + activities + "]}";
}

std::string MemberObject(const Member& member) {
    // The last name is fixed; the weight stays in grams, the unit of the server's physical
    // attributes.
    return R"({"id":)" + std::to_string(member.Id) + R"(,"first_name":")" + member.FirstName +
           R"(","last_name":"Berg","is_active":true,"card":[{"card_type":1,"id":301,"rfid_number":")" + member.Card +
           R"(","expiry_date":null}],"physical_attributes":{"weight":)" + std::to_string(member.WeightGrams) + "}}";
}

std::string TrainingsAnswer() {
    return R"([{"current":true,"id":900,"name":"Monday","training_category":2,"active":true,)"
           R"("facility":3,"fast_mode":0,"activities":[{"active":true,"activity_name":"Ride","activity":)" +
           std::to_string(kBikeActivity) + R"(,"settings":)" + kBikeSettings + "}]}]";
}

void ServeLogin(LocalHttpsServer& server, const Member& member, bool openVisit, std::chrono::milliseconds memberDelay) {
    // Only the member answer is held back by memberDelay; the programme and visit answers come at
    // once.
    server.SetAnswer("GET", UserTarget(member), CannedAnswer(200, "[" + MemberObject(member) + "]").After(memberDelay));
    server.SetAnswer("GET", TrainingsTarget(member), {200, TrainingsAnswer()});
    // Without an open visit the last-visit answer is an empty array.
    server.SetAnswer("GET", LastVisitTarget(member), {200, openVisit ? "[" + VisitObject(member) + "]" : "[]"});
}

void ServeNewVisits(LocalHttpsServer& server, const std::vector<Member>& members) {
    std::vector<CannedAnswer> answers;
    for (const Member& member : members) {
        // One 201 per member, in order; after the last one, Handle keeps giving that last answer,
        // and an empty list leaves the 404 fallback.
        answers.emplace_back(201, VisitObject(member));
    }
    server.SetAnswers("POST", kVisitsTarget, std::move(answers));
}

void ServeResultUpload(LocalHttpsServer& server, const Member& member) {
    // Each PUT is answered with an object holding only the id it changed.
    server.SetAnswer("PUT", ActivityTarget(member), {200, R"({"id":)" + std::to_string(member.VisitActivityId) + "}"});
    server.SetAnswer("PUT", VisitTarget(member), {200, R"({"id":)" + std::to_string(member.VisitId) + "}"});
}

std::vector<std::pair<std::string, std::string>> LinkRequests(const LocalHttpsServer& server) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const RecordedRequest& request : server.Requests()) {
        // Targets compare exactly, and any request to the events target is dropped, whatever its
        // method.
        if (request.Target != kEventsTarget) {
            lines.emplace_back(request.Method, request.Target);
        }
    }
    return lines;
}

std::vector<std::string> BodiesOf(const LocalHttpsServer& server, const std::string& method,
                                  const std::string& target) {
    std::vector<std::string> bodies;
    for (const RecordedRequest& request : server.Requests()) {
        // Targets are recorded without their leading slash, so they match the constants as
        // written.
        if (request.Method == method && request.Target == target) {
            bodies.push_back(request.Body);
        }
    }
    return bodies;
}

std::vector<std::string> EventDescriptions(const LocalHttpsServer& server) {
    std::vector<std::string> descriptions;
    for (const std::string& body : BodiesOf(server, "POST", kEventsTarget)) {
        // With allow_exceptions false, bad JSON gives a discarded value instead of throwing, and
        // is_object then rejects it.
        const nlohmann::json record = nlohmann::json::parse(body, nullptr, false);
        if (record.is_object() && record.contains("description") && record["description"].is_string()) {
            descriptions.push_back(record["description"].get<std::string>());
        } else {
            // The body is kept in a marker, so the count still matches the events received and a
            // failure message shows what came.
            descriptions.push_back("<unreadable event: " + body + ">");
        }
    }
    return descriptions;
}

bool HasEventStartingWith(const LocalHttpsServer& server, const std::string& text) {
    for (const std::string& description : EventDescriptions(server)) {
        // rfind with position 0 only checks a match at the start, so this is a prefix test; empty
        // text matches any event, but with no events the result is false.
        if (description.rfind(text, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace gym
