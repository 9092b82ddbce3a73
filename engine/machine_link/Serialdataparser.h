// The machine line's frame format: the envelope, the fixed host frames, the
// two checksums, the login frame fields and the card number rules.
//
// Pure functions of text: no port, no thread, no clock, no process-wide state.
// The protocol version is always a parameter: a frame is read under the
// version its own machine had announced when the port thread read it
// (MachineFrame keeps the two together), never under another machine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One line from a machine together with the protocol version its machine
// had announced when the line was read. A later identification reply may
// change that version before the main thread gets to parse the line.
struct MachineFrame {
    std::string text;          // as received, CR kept at its end
    int protocol_version = 2;  // of the machine that sent it, when it was read
    // A result frame kept on disk as it came when it was acknowledged: its
    // record's name and the stamps it was kept with ("" and 0 when it was
    // not), so that what the main thread makes of it later takes that
    // record's place.
    std::string kept_record = {};
    std::uint64_t order = 0;
    std::int64_t acknowledged_at_ms = 0;
    // The identity it was acknowledged under, which its upload's record
    // keeps too ("" when it was not kept).
    std::string acknowledged_identity = {};
};

// The protocol's constants (frame::kPing, ...).
namespace frame {

// Envelope.
inline constexpr char kFrameStart = '$';
inline constexpr char kFrameEnd = '\r';
inline constexpr std::size_t kAddressPos = 1;
inline constexpr std::size_t kTypeLetterPos = 3;
inline constexpr std::size_t kHeadFieldPos = 4;   // the "first field"
inline constexpr std::size_t kHeadField2Pos = 6;  // the second field, protocol 3
inline constexpr std::size_t kFieldWidth = 2;
inline constexpr std::size_t kChecksumWidth = 2;
// Two checksum characters and the CR close every host frame.
inline constexpr std::size_t kPlaceholderWidth = kChecksumWidth + 1;
// Longest line kept whole: a result frame with every item and data point
// (255 of each) stays well below it.
inline constexpr std::size_t kMaxLineLength = 8192;

// Type letters (compared case-sensitively).
inline constexpr char kIdentificationLetter = 'V';
inline constexpr char kIdentificationReplyLetter = 'I';
inline constexpr char kLoginLetter = 'L';
inline constexpr char kLoginReplyLetter = 'P';
inline constexpr char kRefusalLetter = 'E';
inline constexpr char kResultLetter = 'R';
inline constexpr char kResultAckLetter = 'A';

// From this version on the long frame head is used; every rule tells the
// versions below it (0, 1, 2) from it.
inline constexpr int kProtocolLongHead = 3;
inline constexpr int kMaxProtocolVersion = 3;
// The version of a machine that has not identified itself yet.
inline constexpr int kStartProtocolVersion = 2;

// Fixed host frames. The identification request is handed to the sender,
// which puts the LineChecksum in place of "00"; the panel probe is that
// request in its wire form; the ping goes out with "00" where the checksum
// would stand, as the data box expects it.
inline constexpr std::string_view kIdentificationRequest = "$01VB00\r";
inline constexpr std::string_view kPanelProbe = "$01VB73\r";
inline constexpr std::string_view kPing = "$01VB00\r";

// Identification reply.
inline constexpr std::size_t kProtocolDigitPos = 9;
inline constexpr std::size_t kIdentificationReplyMinLength = 10;

// Login and result frame head.
inline constexpr std::size_t kCardPosShort = 6;  // protocol < 3: 6-13
inline constexpr std::size_t kCardWidthShort = 8;
inline constexpr std::size_t kCardPosLong = 8;  // protocol 3: 8-21
inline constexpr std::size_t kCardWidthLong = 14;
inline constexpr std::size_t kMachineTypePosShort = 14;
inline constexpr std::size_t kMachineTypePosLong = 22;
inline constexpr std::size_t kLoginMinLengthShort = 16;
inline constexpr std::size_t kLoginMinLengthLong = 26;  // the field at 24-25 must be there
inline constexpr std::string_view kShortCardPrefix = "000000";

// Result acknowledgement.
inline constexpr std::size_t kResultMinLengthShort = 14;
inline constexpr std::size_t kResultMinLengthLong = 8;
inline constexpr std::size_t kAckCopyEndShort = 14;  // one past the last copied character
inline constexpr std::size_t kAckCopyEndLong = 22;
inline constexpr std::string_view kAckFiller = "00";

// Second character of a treadmill's machine type.
inline constexpr char kTreadmillTypeChar = '6';

}  // namespace frame

inline bool IsLongHeadProtocol(int protocol_version) {
    return protocol_version >= frame::kProtocolLongHead;
}

// The frame without its closing CR (a partial line has none): the characters
// the head fields are read from. A CR is never a field character.
std::string_view FrameBody(std::string_view frame);
// The frame body as a log line shows it: the card's characters masked, as
// cards are everywhere in the journal. Without a protocol (a frame going
// out) the card places of both heads are masked.
std::string FrameBodyForLog(std::string_view frame, std::optional<int> protocol_version = std::nullopt);

// The protocol version an identification reply announces, capped at 3; none
// when the line is not an identification reply or its digit is missing or not
// a decimal digit.
std::optional<int> IdentificationReplyVersion(std::string_view line);

// Position of the machine type in a login or result frame of that protocol.
std::size_t MachineTypePos(int protocol_version);

// Reads the machine type, address, card number and first field of a login
// frame by the positions of protocol_version. False, with the outputs left
// unchanged, when the frame (without its CR) is shorter than 16 characters
// (protocol < 3) or 26 characters (protocol 3). The card number is lower-cased
// below protocol 3 and keeps its case at 3.
bool ParseLoginFrame(std::string_view frame, int protocol_version, std::string& machine_type,
                     std::string& address, std::string& card_number, std::string& first_field);

// The card number of a frame by the protocol-3 rule, whatever the protocol:
// up to 14 characters from position 8, a leading "000000" dropped, the byte
// pairs in reverse order, case kept. Never fails: a short field gives a
// shorter or empty number.
std::string NormaliseCardNumber(std::string_view frame);

// The card number of a login or result frame by the rules of its protocol:
// below 3 the byte pairs of 6-13 reversed and lower-cased (as much of the
// field as the frame holds), at 3 NormaliseCardNumber with the case kept.
std::string FrameCardNumber(std::string_view frame, int protocol_version);

// XOR of the 8-bit codes of text.
std::uint8_t XorOf(std::string_view text);

// Puts the checksum and CR in place of the last three characters of a frame
// handed to a port's sender: the XOR of every character before them except
// the one just before ("$01VB00\r" -> "$01VB73\r"); the machines expect that
// character left out. None for a frame shorter than its three placeholders.
std::optional<std::string> LineChecksum(std::string_view frame);

// The acknowledgement of a result frame: "$", address, "A", the frame's
// characters 4-13 (protocol < 3) or 4-21 (protocol 3, as many as it has),
// "00", the XOR of all that and CR. None for a frame (without its CR)
// shorter than 14 characters (protocol < 3) or 8 (protocol 3).
std::optional<std::string> BuildResultAck(std::string_view frame, int protocol_version);

// value in upper-case hexadecimal with at least min_digits digits; a negative
// int is written as its 32-bit pattern (eight digits).
std::string FormatHex(long long value, int min_digits);
inline std::string Hex2(long long value) { return FormatHex(value, 2); }
inline std::string Hex4(long long value) { return FormatHex(value, 4); }

// Reads `digits` hexadecimal digits (either case) at pos; none when the text
// ends before them or one of them is not a hexadecimal digit.
std::optional<std::uint32_t> ReadHex(std::string_view text, std::size_t pos, std::size_t digits);
