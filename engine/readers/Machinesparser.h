// Reader of the server's machines list (GET "mach-api/machines/").
#pragma once

#include <string_view>

#include "engine/settings_model/Globals.h"
#include "platform/json/Json.h"

// Reads one WebMachine per element that holds an "id" (other elements are
// skipped) into a new list. On success that list replaces the target's
// content and ActiveMachines becomes a copy of it; true. On failure nothing
// changes; false.
bool ParseMachines(const JsonNode& answer, MachineTable& target);

// The same for the answer text; false for a text that is no JSON.
bool ParseMachinesText(std::string_view answer_text, MachineTable& target);
