// Reader of a list of messages for the member of a login (request id 5; no
// request of the system asks for it yet).
#pragma once

#include <string_view>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/json/Json.h"

// Appends one WebMail per child of the answer to the mails of
// `current_person` (the server link's member; a message read while there is
// none fails the read). True when every child was read, also for none;
// false on the first message that cannot be read, after which the messages
// appended before it stay.
bool ParseMails(webPerson* current_person, const JsonNode& answer);

// The same for the answer text; false for a text that is no JSON.
bool ParseMailsText(webPerson* current_person, std::string_view answer_text);
