// The JSON bodies that open a visit (POST "mach-api/visits/") and close it
// (PUT "mach-api/visits/" + id + "/"). Plain functions of the data model:
// they read their argument, the clock and the local zone, and change nothing.
#pragma once

#include <string>

class webPerson;
class webVisit;

// {"comments":"Visit started with Quintar Interface","facility":F,"current":true,
//  "login":"<now, UTC>","training_program":P,"user":U,"visit_type":1|2}
// from the member and its current programme. A member without a current
// programme gets the empty text (no visit can be opened for no programme);
// the caller then sends nothing.
std::wstring BuildVisitStartJson(const webPerson& member);

// {"comments":"Visit ended with Quintar Interface","facility":F,"id":I,
//  "login":"<login_text as the server gave it>","logout":"<UTC>",
//  "training_program":P,"user":U,"visit_type":T}
// The logout is now while the visit is younger than two whole hours (counted
// either way between its login and now), else the login plus two hours.
// Hours are real ones, however the local clock moves in between: across a
// daylight-saving change the logout still lies at most two hours after the
// login. A visit without a login time (0) is logged out now. Always returns
// a body.
std::wstring BuildVisitEndJson(const webVisit& visit);
