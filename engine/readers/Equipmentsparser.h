// Reader of the server's equipment record of this installation
// (GET "mach-api/equipments/?aslogged=1/").
#pragma once

#include <string>
#include <string_view>

#include "platform/json/Json.h"

// Reads the equipment id from the first record of the answer, or from the
// answer itself when it is an object holding an "id" (the one record). True
// with the id written, or true with nothing written for an answer without
// records; false (the id untouched) when the record has no readable "id",
// and why goes to `why` when given, else to the log.
bool ParseAsloggedEquipment(const JsonNode& answer, int& equipment_id, std::string* why = nullptr);

// The same for the answer text; false for a text that is no JSON.
bool ParseAsloggedEquipmentText(std::string_view answer_text, int& equipment_id);
