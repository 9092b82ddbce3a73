// The gym server's side of the end-to-end tests: the answers a LocalHttpsServer
// gives for the start-up chain (equipment record, available activities,
// machines list), for a member's card login (member, the day's programme, the
// last visit, a new visit) and for a result upload, and readers of what the
// server received (requests without the events, event descriptions).
//
// One bike exercise throughout: available activity 101 (type 13) on machines
// list entry 1 (machine 1 of maker 5), programmed as 3 steps of 60 s at 100 W
// and 60 rpm with a log size of 60.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/https/LocalHttpsServer.h"

namespace gym {

inline constexpr int kEquipmentId = 7;
inline constexpr int kBikeActivity = 101;

inline constexpr const char* kEquipmentTarget = "mach-api/equipments/?aslogged=1/";
inline constexpr const char* kActivitiesTarget = "mach-api/available_activities/";
inline constexpr const char* kMachinesTarget = "mach-api/machines/";
inline constexpr const char* kVisitsTarget = "mach-api/visits/";
inline constexpr const char* kEventsTarget = "mach-api/equipment_events/";

// A member as the server knows them, with the visit a login opens or finds.
struct Member {
    int Id = 77;
    std::string FirstName = "Anna";
    std::string Card = "1a2b3c4d";  // rfid_number, as the server keeps it
    int WeightGrams = 75000;
    int VisitId = 5001;
    int VisitActivityId = 6001;
};

// The second member: Bo (card 5e6f7a8b, 80 kg), his visit 5002 with the bike
// exercise 6002.
Member Bo();

std::string UserTarget(const Member& member);       // GET, by card
std::string TrainingsTarget(const Member& member);  // GET, the day's programmes
std::string LastVisitTarget(const Member& member);  // GET, the last visit
std::string ActivityTarget(const Member& member);   // PUT, the exercise's result
std::string VisitTarget(const Member& member);      // PUT, the visit closed

// The start-up chain's three answers, and 201 for every equipment event.
void ServeStartup(LocalHttpsServer& server, int equipmentId = kEquipmentId);

// The member, the programme and the last visit. With `openVisit` the last
// visit is open, started a minute ago, with the bike exercise still to do;
// without it there is none ("[]"), and the login opens one: the caller serves
// the POST of kVisitsTarget with VisitObject (see ServeNewVisits). The member
// is answered after `memberDelay` (a slow server).
void ServeLogin(LocalHttpsServer& server, const Member& member, bool openVisit,
                std::chrono::milliseconds memberDelay = std::chrono::milliseconds(0));
// Answers to the POSTs that open visits, one member per POST in this order.
void ServeNewVisits(LocalHttpsServer& server, const std::vector<Member>& members);
// The answers to the result's PUTs (the exercise, then the visit).
void ServeResultUpload(LocalHttpsServer& server, const Member& member);

// The member's visit, open, started a minute ago, holding the bike exercise
// with status "N".
std::string VisitObject(const Member& member);
// The same visit holding a bike exercise of each of these ids, in order, all
// with status "N" (two rides at bikes in one visit).
std::string VisitWithBikeExercises(const Member& member, const std::vector<int>& activityIds,
                                   std::chrono::seconds startedAgo = std::chrono::seconds(60));
// The member as the member answer lists them (one object of its array).
std::string MemberObject(const Member& member);
// The answer of the day's programmes: the bike exercise.
std::string TrainingsAnswer();

// Method and target of every request but the equipment events, in order.
std::vector<std::pair<std::string, std::string>> LinkRequests(const LocalHttpsServer& server);
// The bodies of the requests with this method and target, in order.
std::vector<std::string> BodiesOf(const LocalHttpsServer& server, const std::string& method,
                                  const std::string& target);
// The "description" of every equipment event received, in order.
std::vector<std::string> EventDescriptions(const LocalHttpsServer& server);
// True when some event description starts with the text.
bool HasEventStartingWith(const LocalHttpsServer& server, const std::string& text);

}  // namespace gym
