// Reader of the server's equipment record of this installation
// (GET "mach-api/equipments/?aslogged=1/").
#pragma once

#include <string_view>

#include "platform/json/Json.h"

// Reads the equipment id from the first record of the answer. True with the
// id written, or true with nothing written for an answer without records;
// false (the id untouched) when the first record has no readable "id".
bool ParseAsloggedEquipment(const JsonNode& answer, int& equipment_id);

// The same for the answer text; false for a text that is no JSON.
bool ParseAsloggedEquipmentText(std::string_view answer_text, int& equipment_id);
