// The rules that decide what a card login can do at a machine: the login
// state 0 to 4 of a member, and the choice of the visit activity a login
// reply carries. Pure functions of the data model; "now" is a parameter.
#pragma once

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/datetime/DateTime.h"

// Activity codes by the second character of the machine type (through its
// family, `MachineFamilyOf` of the data model); 0 for any other character.
inline constexpr int kActivityCodeBike = 13;
inline constexpr int kActivityCodeTreadmill = 14;
inline constexpr int kActivityCodeUpperBody = 15;
inline constexpr int kActivityCodeCrossTrainer = 16;
inline constexpr int kActivityCodeRecumbentBike = 17;
inline constexpr int kActivityCodeStepper = 47;
int ActivityCodeOf(char machine_type_char);

// A visit is young while its login lies less than two hours from now, in
// either direction, counted in whole milliseconds.
inline constexpr long long kYoungVisitMilliseconds = 2LL * 60 * 60 * 1000;
bool IsVisitYoung(const webVisit& visit, TDateTime now);

// The login states.
inline constexpr int kLoginStateStartable = 0;     // open young visit holds this machine's "N" exercise
inline constexpr int kLoginStateOpenVisit = 1;     // no open visit, programme has an exercise here
inline constexpr int kLoginStateCloseVisit = 2;    // old visit with an exercise here, or young visit all done
inline constexpr int kLoginStateNothingHere = 3;   // nothing to do at this machine now
inline constexpr int kLoginStateOldNothing = 4;    // old visit, programme has nothing here

int GetLoginState(const webPerson& person, int activity_code, TDateTime now);

// True when the open, young current visit holds an "N" activity of that type
// (whatever its machine).
bool IsActivityStartable(const webPerson& person, int activity_type, TDateTime now);

// The first "N" activity of the current visit for a machine of that family
// (manufacturer 5); none without a visit. Stays owned by the visit.
webTrProgActivity* FindOpenMachineActivity(const webPerson& person, int family);
