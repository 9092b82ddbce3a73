// Login state and activity choice of a card login.
#include "engine/machine_link/LoginState.h"

#include <cmath>

namespace {

// The difference of two date-times is a count of days, so multiplying by this gives milliseconds:
// a quarter day becomes 21,600,000 ms.
constexpr double kMillisecondsPerDay = 24.0 * 60 * 60 * 1000;
const std::wstring kStatusToDo = L"N";
const std::wstring kStatusStarted = L"S";

// Both "N" (to do) and "S" (started) count as unfinished; GetLoginState uses this to tell a young
// visit with work left (state 3) from one that is all done (state 2).
bool IsUnfinished(const webTrProgActivity& activity) {
    return activity.status == kStatusToDo || activity.status == kStatusStarted;
}

// A visit stays open while its logout time is zero.
bool IsOpen(const webVisit& visit) { return visit.logout == 0; }

}  // namespace

// Maps a machine type character to an activity code through its family; a character of no known
// family gives 0.
int ActivityCodeOf(char machine_type_char) {
    switch (MachineFamilyOf(machine_type_char)) {
    case kFamilyBike: return kActivityCodeBike;
    case kFamilyTreadmill: return kActivityCodeTreadmill;
    case kFamilyCrossTrainer: return kActivityCodeCrossTrainer;
    case kFamilyRecumbentBike: return kActivityCodeRecumbentBike;
    case kFamilyUpperBody: return kActivityCodeUpperBody;
    case kFamilyStepper: return kActivityCodeStepper;
    default: return 0;
    }
}

bool IsVisitYoung(const webVisit& visit, TDateTime now) {
    // Rounded to the millisecond: the day fraction of a date-time cannot hold
    // an exact two hours, and a visit exactly two hours old must count as old.
    const double ms = std::fabs(now - visit.login) * kMillisecondsPerDay;
    if (!(ms < static_cast<double>(kYoungVisitMilliseconds))) {
        return false;  // old, or a login time that is no number at all
    }
    // Only differences just under the limit reach here: 7,199,999.6 ms rounds to 7,200,000 and so
    // counts as old.
    return std::llround(ms) < kYoungVisitMilliseconds;
}

// The checks run in order: an open visit, then its age, then its activities. For example, no visit
// with a programme here gives 1, and an open visit three hours old with nothing here gives 4.
int GetLoginState(const webPerson& person, int activity_code, TDateTime now) {
    const bool has_program = person.HasProgramForMachine();
    const webVisit* visit = person.current_visit.get();
    if (visit == nullptr || !IsOpen(*visit)) {
        return has_program ? kLoginStateOpenVisit : kLoginStateNothingHere;
    }
    if (!IsVisitYoung(*visit, now)) {
        return has_program ? kLoginStateCloseVisit : kLoginStateOldNothing;
    }
    bool unfinished = false;
    for (const auto& activity : visit->activities) {
        // A match needs the code, the "N" status and the person's machine family together. An "N"
        // activity of this code at another machine does not start here; it only counts as
        // unfinished.
        if (activity->activity_type == activity_code && activity->status == kStatusToDo &&
            activity->machine_id == person.machine_family) {
            return kLoginStateStartable;
        }
        if (IsUnfinished(*activity)) {
            unfinished = true;
        }
    }
    // A young visit with no startable activity here gives 3 while any "N" or "S" remains, else 2.
    return unfinished ? kLoginStateNothingHere : kLoginStateCloseVisit;
}

bool IsActivityStartable(const webPerson& person, int activity_type, TDateTime now) {
    const webVisit* visit = person.current_visit.get();
    if (visit == nullptr || !IsOpen(*visit) || !IsVisitYoung(*visit, now)) {
        return false;
    }
    // Unlike GetLoginState, any "N" activity of the type qualifies, at any machine.
    for (const auto& activity : visit->activities) {
        if (activity->activity_type == activity_type && activity->status == kStatusToDo) {
            return true;
        }
    }
    return false;
}

webTrProgActivity* FindOpenMachineActivity(const webPerson& person, int family) {
    if (!person.current_visit) {
        return nullptr;
    }
    // Returns the first match in the visit's order. The pointer stays valid only while the visit
    // holds that activity.
    for (const auto& activity : person.current_visit->activities) {
        if (activity->manufacturer == kMachineManufacturer && activity->machine_id == family &&
            activity->status == kStatusToDo) {
            return activity.get();
        }
    }
    return nullptr;
}
