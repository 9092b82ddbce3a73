// Reader of one visit object of the server (answers to the last-visit, visit
// create and visit close requests) into a member's current visit.
#pragma once

#include <string_view>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/json/Json.h"

// Reads the visit object with its activities, their settings and steps into
// a new webVisit and makes it the person's current_visit; true.
// With `is_new_visit` set the person's current visit is deleted first, so a
// failed read leaves the person without one; without it a failed read leaves
// the current visit as it was and a successful one replaces it. On failure
// everything read is dropped; false.
// Each activity's type, machine id and manufacturer come from the tables of
// the server in use (FindMachineForActivity); a kept settings record holds
// the activity's "settings" object as received.
bool ParseVisit(const JsonNode& visit_node, bool is_new_visit, webPerson& person);

// True when the visit names a member (its "user") other than `member_id`:
// a server or a cache that ignored the member filter gave another member's
// visit, which is never used as this member's. A visit that names none (no
// "user", null or 0) is taken as the member's.
bool VisitOfAnotherMember(const webVisit& visit, int member_id);

// The same for a text that holds the visit object; false for a text that is
// no JSON (the person's visit is then left alone).
bool ParseVisitText(std::string_view visit_text, bool is_new_visit, webPerson& person);
