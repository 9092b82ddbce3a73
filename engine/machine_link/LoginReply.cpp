// Login reply and refusal frames.
#include "engine/machine_link/LoginReply.h"

#include <algorithm>
#include <cctype>

#include "engine/machine_link/LoginState.h"
#include "engine/machine_link/ProgramBlocks.h"
#include "engine/machine_link/Serialdataparser.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"

namespace {

constexpr std::string_view kProtocolMark = "23";   // protocol 3 replies only
constexpr std::string_view kReplyFiller = "00";
constexpr char kTextMark = 'M';
constexpr int kGramsPerKilogram = 1000;
constexpr std::string_view kRefusalCode = "02";
constexpr std::string_view kRefusalFiller = "00";
constexpr std::string_view kPlaceholders = "00\r";
constexpr char kControlReplacement = ' ';

bool IsControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Greeting, blank, first name as UTF-8, at most 31 bytes. A control byte
// (a CR above all) would end or garble the frame at the machine, so it
// becomes a blank; the length stays what the machine is told.
std::string ReplyText(const webPerson& person) {
    std::string text = GreetingUtf8;
    text += ' ';
    text += ToUtf8CString(person.first_name).get();
    std::replace_if(text.begin(), text.end(), IsControlByte, kControlReplacement);
    if (text.size() > kMaxReplyTextBytes) {
        text.resize(kMaxReplyTextBytes);
    }
    return text;
}

bool HasControlByte(std::string_view text) { return std::any_of(text.begin(), text.end(), IsControlByte); }

bool IsHexText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The card field of the login frame, as the machine sent it: the reply and
// the refusal carry the machine's own card whatever the server keeps (a
// card of another id, padded with zeros, in other letters), so the machine
// never reads another card back. Empty when the login frame holds no card
// field of hexadecimal digits.
std::string MachineOrderCard(const webPerson& person, int protocol_version) {
    const bool long_head = IsLongHeadProtocol(protocol_version);
    const std::size_t pos = long_head ? frame::kCardPosLong : frame::kCardPosShort;
    const std::size_t width = long_head ? frame::kCardWidthLong : frame::kCardWidthShort;
    const std::string_view body = FrameBody(person.login_frame);
    if (body.size() < pos + width || !IsHexText(body.substr(pos, width))) {
        return {};
    }
    return std::string(body.substr(pos, width));
}

std::string BlockFor(char type_char, int activity_type, const webPerson& person, webTrProgActivity& activity,
                     int protocol_version) {
    switch (MachineFamilyOf(type_char)) {
    case kFamilyBike:
    case kFamilyUpperBody:
    case kFamilyRecumbentBike:
        if (activity_type == kParameterOnlyActivityType) {
            return BuildParameterFrame(person, activity, protocol_version);
        }
        return BuildProgramFrame(person, activity);
    case kFamilyCrossTrainer: return BuildProgramFrame(person, activity);
    case kFamilyTreadmill: return BuildTreadmillProgramFrame(person, activity);
    case kFamilyStepper: return BuildStepperProgramFrame(person, activity);
    default: return {};
    }
}

// A two-character field of the login, echoed to the machine as it came.
bool IsField(const std::string& text) { return text.size() == frame::kFieldWidth && !HasControlByte(text); }

}  // namespace

std::string MachineCardNumber(std::string_view rfid_number, int protocol_version) {
    std::string result;
    if (IsLongHeadProtocol(protocol_version) && rfid_number.size() < frame::kCardWidthLong) {
        result = frame::kShortCardPrefix;
    }
    for (std::size_t k = rfid_number.size(); k >= frame::kFieldWidth; k -= frame::kFieldWidth) {
        result.append(rfid_number.substr(k - frame::kFieldWidth, frame::kFieldWidth));
    }
    return result;
}

std::string MachineCardNumber(const WebCard& card, int protocol_version) {
    return MachineCardNumber(card.rfid_number, protocol_version);
}

std::optional<LoginReplyFrame> BuildLoginReply(webPerson& person, int protocol_version, TDateTime now) {
    const bool long_head = IsLongHeadProtocol(protocol_version);
    if (person.machine_type.size() < frame::kFieldWidth || !IsField(person.machine_address) ||
        !IsField(person.frame_field) || (long_head && !IsField(person.frame_field_v3))) {
        LogError("Login reply: the login's machine fields are incomplete; no frame built");
        return std::nullopt;
    }
    const std::string card = MachineOrderCard(person, protocol_version);
    if (card.empty()) {
        LogError("Login reply: the login frame holds no card number; no frame built");
        return std::nullopt;
    }

    const char type_char = person.machine_type[1];
    const int family = MachineFamilyOf(type_char);
    webTrProgActivity* activity = family != 0 ? FindOpenMachineActivity(person, family) : nullptr;
    const int activity_type = activity ? activity->activity_type : 0;

    std::string text;
    text += frame::kFrameStart;
    text += person.machine_address;
    if (activity != nullptr && IsActivityStartable(person, activity_type, now)) {
        person.no_program = false;
        text += frame::kLoginReplyLetter;
        text += person.frame_field;
        if (long_head) {
            text += kProtocolMark;
        }
        text += card;
        text += kReplyFiller;
        text += Hex2(person.weight / kGramsPerKilogram);
        text += kReplyFiller;
        const std::string greeting = ReplyText(person);
        text += kTextMark;
        text += Hex2(static_cast<long long>(greeting.size()));
        text += greeting;
        text += BlockFor(type_char, activity_type, person, *activity, protocol_version);
        activity->StampStartTime();
        person.last_reply = text;
        person.activity_sent = activity->id;
        return LoginReplyFrame{std::move(text), true};
    }

    person.no_program = true;
    text += frame::kRefusalLetter;
    if (long_head) {
        text += person.frame_field_v3;
        text += card;
        text += kRefusalFiller;
        text += kRefusalCode;
    } else {
        text += person.frame_field;
        text += card;
        text += kRefusalCode;
    }
    text += kRefusalFiller;
    text += kPlaceholders;
    person.last_reply = text;
    return LoginReplyFrame{std::move(text), false};
}
