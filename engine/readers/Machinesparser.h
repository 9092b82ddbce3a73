// Reader of the server's machines list (GET "mach-api/machines/").
#pragma once

#include <string>
#include <string_view>

#include "engine/settings_model/Globals.h"
#include "platform/json/Json.h"

// Reads one WebMachine per element that holds an "id" (other elements are
// skipped) into a new list. An element with an id that cannot be read (an id
// or machine_id beyond 32 bits) is left out and named in a warning, through
// a repeat limiter. Unless the answer lists elements and none of them gave a
// machine, that list replaces the target's content and ActiveMachines
// becomes a copy of it; true. Otherwise nothing changes; false, and why goes
// to `why` when given, else to the log.
bool ParseMachines(const JsonNode& answer, MachineTable& target, std::string* why = nullptr);

// The same for the answer text; false for a text that is no JSON.
bool ParseMachinesText(std::string_view answer_text, MachineTable& target);
