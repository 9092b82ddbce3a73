// Reader of the member's training programmes of the day
// (GET "mach-api/trainings/?userid=" + id + "&fortoday").
#pragma once

#include <string_view>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/json/Json.h"

// Reads every programme element whose "current" is true, with its active
// activities, their settings and steps, and makes it the current_program of
// `current_person` (the server link's member of the login in progress; a
// programme read while there is none fails the read). A later current
// programme replaces an earlier one. True when every element was read;
// false for an answer without elements or on a failure, after which a
// programme taken from an earlier element stays. With a debug sink
// installed a failure writes its line to the server-data memo.
bool ParseTrainingPrograms(webPerson* current_person, const JsonNode& answer);

// The same for the answer text; false for a text that is no JSON.
bool ParseTrainingProgramsText(webPerson* current_person, std::string_view answer_text);
