// The answer to a card login: the login reply ('P': greeting, first name,
// weight and the programme of the chosen visit activity) or the refusal ('E').
// Pure functions of the data model; the protocol version is the one the login
// frame was read under, and "now" decides whether the visit is still young.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/datetime/DateTime.h"

struct LoginReplyFrame {
    std::string frame;      // ends with two placeholder characters and CR for the sender
    bool is_reply = false;  // true: login reply; false: refusal
};

// The greeting and first name are cut to this many bytes.
inline constexpr std::size_t kMaxReplyTextBytes = 31;

// Builds the reply or the refusal for the person's machine and records it on
// the person (last_reply, no_program, and for a reply activity_sent and the
// activity's start time). None, with nothing changed, when the machine fields
// of the login cannot make a frame: a machine type, address or head field
// shorter than its two characters or holding a control byte, or a login
// frame without a card field of hexadecimal digits. The card field of the
// frame built is the login frame's, byte for byte: the machine's own card,
// whatever the server's cards look like.
// Control bytes in the greeting or name become blanks, so the frame holds
// one CR only, at its end.
std::optional<LoginReplyFrame> BuildLoginReply(webPerson& person, int protocol_version, TDateTime now);

// A card number in the machine's byte order: the byte pairs reversed, a
// leading odd character left out; at protocol 3 a number shorter than 14
// characters gets "000000" in front.
std::string MachineCardNumber(const WebCard& card, int protocol_version);
std::string MachineCardNumber(std::string_view rfid_number, int protocol_version);
