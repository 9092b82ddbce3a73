// Frame format of the machine line: checksums, acknowledgement, login frame
// fields and card numbers. Every position is checked against the frame's
// length before it is read.
#include "engine/machine_link/Serialdataparser.h"
#include "engine/readers/CardMatch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// The byte pairs of text from the last to the first; a single character left
// over at the front is dropped.
std::string ReversedPairs(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    // Walks back from the end two characters at a time; the condition k >= kFieldWidth ends the
    // loop before the unsigned k could wrap. For example "A1B2C3" gives "C3B2A1", and "1A2B3"
    // gives "B3A2", with its leading "1" dropped.
    for (std::size_t k = text.size(); k >= frame::kFieldWidth; k -= frame::kFieldWidth) {
        result.append(text.substr(k - frame::kFieldWidth, frame::kFieldWidth));
    }
    return result;
}

// Up to width characters from pos; fewer, or none, when the text is shorter.
std::string_view Slice(std::string_view text, std::size_t pos, std::size_t width) {
    // A start at or past the end gives an empty view rather than letting substr throw
    // std::out_of_range; a start inside the text returns whatever is left, up to width.
    if (pos >= text.size()) {
        return {};
    }
    return text.substr(pos, width);
}

// Gives -1 for anything that is not an ASCII hexadecimal digit, which ReadHex takes as a
// rejection.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string_view FrameBody(std::string_view frame) {
    // Strips only one trailing CR; a frame without one comes back unchanged.
    if (!frame.empty() && frame.back() == frame::kFrameEnd) {
        frame.remove_suffix(1);
    }
    return frame;
}

std::string FrameBodyForLog(std::string_view frame, std::optional<int> protocol_version) {
    std::string text(FrameBody(frame));
    // Without a protocol the mask runs from 6 to 22, covering both the short card field (6-13) and
    // the long one (8-21).
    std::size_t from = frame::kCardPosShort;
    std::size_t to = frame::kCardPosLong + frame::kCardWidthLong;
    if (protocol_version) {
        const bool long_head = IsLongHeadProtocol(*protocol_version);
        from = long_head ? frame::kCardPosLong : frame::kCardPosShort;
        to = from + (long_head ? frame::kCardWidthLong : frame::kCardWidthShort);
    }
    // Clamping to the text size keeps a short or partial frame from being written past its end.
    for (std::size_t i = from; i < std::min(to, text.size()); ++i) {
        text[i] = '*';
    }
    return text;
}

std::optional<int> IdentificationReplyVersion(std::string_view line) {
    const std::string_view body = FrameBody(line);
    // The minimum length of 10 makes both the type letter at 3 and the version digit at 9
    // readable.
    if (body.size() < frame::kIdentificationReplyMinLength ||
        body[frame::kTypeLetterPos] != frame::kIdentificationReplyLetter) {
        return std::nullopt;
    }
    const char digit = body[frame::kProtocolDigitPos];
    if (digit < '0' || digit > '9') {
        return std::nullopt;
    }
    // Versions above the highest known one are capped; a digit '7' gives 3.
    return std::min(digit - '0', frame::kMaxProtocolVersion);
}

std::size_t MachineTypePos(int protocol_version) {
    return IsLongHeadProtocol(protocol_version) ? frame::kMachineTypePosLong : frame::kMachineTypePosShort;
}

bool ParseLoginFrame(std::string_view frame_text, int protocol_version, std::string& machine_type,
                     std::string& address, std::string& card_number, std::string& first_field) {
    const std::string_view body = FrameBody(frame_text);
    const bool long_head = IsLongHeadProtocol(protocol_version);
    // The minimum lengths cover every field read below: the machine type at 14-15 (short) or 22-23
    // (long), and the card field within them. Because nothing is assigned before this check, the
    // outputs stay untouched on failure.
    if (body.size() < (long_head ? frame::kLoginMinLengthLong : frame::kLoginMinLengthShort)) {
        return false;
    }
    machine_type = std::string(body.substr(MachineTypePos(protocol_version), frame::kFieldWidth));
    address = std::string(body.substr(frame::kAddressPos, frame::kFieldWidth));
    first_field = std::string(body.substr(frame::kHeadFieldPos, frame::kFieldWidth));
    card_number = FrameCardNumber(body, protocol_version);
    return true;
}

std::string NormaliseCardNumber(std::string_view frame_text) {
    // Slice tolerates a frame too short for the field. For example "00000012345678" loses its
    // prefix to become "12345678" and is then reversed to "78563412"; without the prefix, all 14
    // characters are reversed.
    std::string_view field = Slice(FrameBody(frame_text), frame::kCardPosLong, frame::kCardWidthLong);
    if (field.starts_with(frame::kShortCardPrefix)) {
        field.remove_prefix(frame::kShortCardPrefix.size());
    }
    return ReversedPairs(field);
}

std::string FrameCardNumber(std::string_view frame_text, int protocol_version) {
    if (IsLongHeadProtocol(protocol_version)) {
        return NormaliseCardNumber(frame_text);
    }
    // The eight characters at 6 are reversed in pairs and lower-cased; "12AB34CD" gives
    // "cd34ab12".
    return LowerCaseCard(ReversedPairs(Slice(FrameBody(frame_text), frame::kCardPosShort, frame::kCardWidthShort)));
}

std::uint8_t XorOf(std::string_view text) {
    std::uint8_t x = 0;
    for (char c : text) {
        x ^= static_cast<std::uint8_t>(c);
    }
    return x;
}

std::optional<std::string> LineChecksum(std::string_view frame_text) {
    // The frame must hold at least its three placeholders; a three-character frame leaves an empty
    // body and a zero XOR.
    if (frame_text.size() < frame::kPlaceholderWidth) {
        return std::nullopt;
    }
    std::string_view body = frame_text.substr(0, frame_text.size() - frame::kPlaceholderWidth);
    // The character just before the placeholders stays out of the XOR.
    const std::string_view summed = body.empty() ? body : body.substr(0, body.size() - 1);
    std::string result(body);
    result += Hex2(XorOf(summed));
    result += frame::kFrameEnd;
    return result;
}

std::optional<std::string> BuildResultAck(std::string_view frame_text, int protocol_version) {
    const std::string_view body = FrameBody(frame_text);
    const bool long_head = IsLongHeadProtocol(protocol_version);
    if (body.size() < (long_head ? frame::kResultMinLengthLong : frame::kResultMinLengthShort)) {
        return std::nullopt;
    }
    // A short-head frame is at least 14 long, so copy_end is always 14 there; a long-head frame
    // may hold fewer than 22 characters, and then only what it has is copied.
    const std::size_t copy_end = std::min(body.size(), long_head ? frame::kAckCopyEndLong : frame::kAckCopyEndShort);
    std::string ack;
    ack += frame::kFrameStart;
    ack += body.substr(frame::kAddressPos, frame::kFieldWidth);
    ack += frame::kResultAckLetter;
    // The card characters go back in the order they came.
    ack += body.substr(frame::kHeadFieldPos, copy_end - frame::kHeadFieldPos);
    ack += frame::kAckFiller;
    // Unlike LineChecksum, this XOR covers every character already in the acknowledgement, from
    // "$" through the filler.
    ack += Hex2(XorOf(ack));
    ack += frame::kFrameEnd;
    return ack;
}

std::string FormatHex(long long value, int min_digits) {
    unsigned long long bits = static_cast<unsigned long long>(value);
    // A negative value in the int range is narrowed to its 32-bit pattern, so -1 gives "FFFFFFFF";
    // a more negative one keeps its full 64-bit pattern of 16 digits.
    if (value < 0 && value >= INT32_MIN) {
        bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    }
    char buffer[32];
    // Zero-pads to min_digits; longer values simply get more digits.
    std::snprintf(buffer, sizeof buffer, "%0*llX", min_digits, bits);
    return buffer;
}

std::optional<std::uint32_t> ReadHex(std::string_view text, std::size_t pos, std::size_t digits) {
    // Comparing the remaining length with digits, rather than pos + digits with the size, avoids
    // any overflow in the sum.
    if (pos > text.size() || text.size() - pos < digits) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = HexDigitValue(text[pos + i]);
        if (d < 0) {
            return std::nullopt;
        }
        // Digits are accumulated most significant first; "1F" gives 31.
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}
