// Reader of the server's member answer to a card login
// (GET "mach-api/users/?shortcardrfid=" / "?cardrfid=").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/json/Json.h"

// Replaces `current_person` (the server link's member of the login in
// progress) with a new member stamped with the current time, and reads the
// member of the answer into it. The answer lists members as the elements of
// an array or the values of an object; entries with one "id" are one member.
// The member read is the one member listed, or of several the one that holds
// `card_number` by CardNumbersMatch (none when no one or more than one of
// them does). Read are its data, its cards (the card that matches
// `card_number` becomes the logged card; a card number sent as a JSON number
// counts in its text form) and the machine fields of `login_frame`, by the
// positions of the protocol version it was read under (`login_protocol`). True
// when a member with an id of at least 1 was read. The new member stays in
// `current_person` whatever the outcome; with a debug sink installed a
// failure writes its line to the server-data memo.
bool ParsePerson(std::unique_ptr<webPerson>& current_person, const std::string& card_number,
                 const std::string& login_frame, int login_protocol, const JsonNode& answer);

// The member an entry of a member answer stands for: its "id" as an integer;
// none when it has no readable one (such an entry is a member of its own).
std::optional<std::int32_t> MemberIdOf(const JsonNode& entry);

// The same for the answer text; a text that is no JSON gives false and
// leaves `current_person` alone.
bool ParsePersonText(std::unique_ptr<webPerson>& current_person, const std::string& card_number,
                     const std::string& login_frame, int login_protocol, std::string_view answer_text);
