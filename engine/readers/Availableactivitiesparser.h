// Reader of the server's available activities (GET "mach-api/available_activities/")
// into the activity table of one server.
#pragma once

#include <string>
#include <string_view>

#include "engine/settings_model/Globals.h"
#include "platform/json/Json.h"

// Reads every element of the answer into a new table. An element that cannot
// be read (no object, a key missing, an id beyond 32 bits) is left out and
// named in a warning, through a repeat limiter. Unless every element was left
// out, that table replaces the target's content, then the table of the
// server in use (ActiveAvailableActivities) and the cache of the server named
// by UseSecondaryServer get copies of it; true. Otherwise nothing changes;
// false, and why goes to `why` when given, else to the log. With a debug sink
// installed (desktop program) a heading and the names of the machine
// activities go to the machine-list memo, and those activities must carry a
// "name".
bool ParseAvailableActivities(const JsonNode& answer, AvailableActivityTable& target, std::string* why = nullptr);

// The same for the answer text; false for a text that is no JSON.
bool ParseAvailableActivitiesText(std::string_view answer_text, AvailableActivityTable& target);
