// The frame envelope: checksums, acknowledgement, identification reply, login
// frame fields and card numbers, byte for byte.
#include "engine/machine_link/Serialdataparser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/settings_model/Globals.h"

namespace {

// XORs every byte of `text` and prints the result as two upper-case hex digits. The tests use it
// to work out expected checksums without going through LineChecksum. The cast to unsigned char
// keeps bytes above 0x7F from sign-extending, and the result never exceeds 0xFF, so the three-byte
// buffer always holds both digits and the terminator.
std::string Xor2(std::string_view text) {
    unsigned x = 0;
    for (char c : text) x ^= static_cast<unsigned char>(c);
    char buffer[3];
    std::snprintf(buffer, sizeof buffer, "%02X", x);
    return buffer;
}

// An `out` of nullopt means LineChecksum must refuse the input rather than return a line.
struct ChecksumCase {
    const char* what;
    std::string in;
    std::optional<std::string> out;
};

// LineChecksum treats the last three characters as two checksum placeholders and a CR, and
// overwrites the placeholders with the XOR of the body. The last body character is left out of
// that XOR: "$01VB00\r" and "$01VC00\r" both give 73. With a one-character body nothing is summed,
// so "00" stays. Input shorter than the placeholders and CR gives nullopt.
TEST(LineChecksum, ReplacesThePlaceholdersLeavingOutTheLastBodyCharacter) {
    const ChecksumCase cases[] = {
        {"identification request", "$01VB00\r", "$01VB73\r"},
        {"own checksum replaced", "$01VB31\r", "$01VB73\r"},
        {"any two characters replaced", "$01VBzz\r", "$01VB73\r"},
        {"last body character left out", "$01VC00\r", "$01VC73\r"},
        {"refusal", "$01E20d4c3b2a1020000\r", "$01E20d4c3b2a10200" + Xor2("$01E20d4c3b2a1020") + "\r"},
        {"one body character: nothing summed", "$00\r", "$00\r"},
        {"only placeholders", "00\r", "00\r"},
        {"shorter than the placeholders", "0\r", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Each failure message names its case, so one broken rule points to the row that shows it.
    for (const auto& c : cases) {
        EXPECT_EQ(LineChecksum(c.in), c.out) << c.what;
    }
}

// The panel probe is the identification request with its checksum filled in. The ping is sent with
// its placeholders untouched.
TEST(LineChecksum, FixedHostFrames) {
    EXPECT_EQ(LineChecksum(frame::kIdentificationRequest), std::string(frame::kPanelProbe));
    EXPECT_EQ(frame::kPanelProbe, "$01VB73\r");
    // The ping keeps "00" where the checksum would stand.
    EXPECT_EQ(frame::kPing, "$01VB00\r");
}

// An `ack` of nullopt means the frame is too short to acknowledge at that protocol.
struct AckCase {
    const char* what;
    int protocol;
    std::string frame;
    std::optional<std::string> ack;
};

// Judging by the cases, the ack copies the frame's head with 'R' turned into 'A', then appends
// "00", the XOR of that head and a CR. The head is 14 characters below protocol 3, and a
// 13-character frame is refused. At protocol 3 the head runs to at most 22 characters, stops at
// the frame's CR or end, and needs at least 8 characters.
TEST(ResultAck, CopiesTheHeadAndAppendsTheXor) {
    const std::string p3_short_head = "$03A0A0100000";
    const AckCase cases[] = {
        {"protocol 2 example", 2, "$03R0A785634121FT0108003CX00A1\r", "$03A0A78563412001F\r"},
        {"protocol 3 example", 3, "$03R0A01000000785634121F00T00X0055\r", "$03A0A0100000078563412001E\r"},
        {"protocol 0 reads like 2", 0, "$03R0A785634121FT00X00A1\r", "$03A0A78563412001F\r"},
        {"protocol 1 reads like 2", 1, "$03R0A785634121FT00X00A1\r", "$03A0A78563412001F\r"},
        {"protocol 2, exactly 14 characters", 2, "$03R0A78563412", "$03A0A78563412001F\r"},
        {"protocol 2, 13 characters and CR", 2, "$03R0A7856341\r", std::nullopt},
        {"protocol 2, 13 characters", 2, "$03R0A7856341", std::nullopt},
        {"protocol 3, card cut short", 3, "$03R0A0100000\r", p3_short_head + "00" + Xor2(p3_short_head) + "\r"},
        {"protocol 3, 8 characters", 3, "$03R0A01\r", "$03A0A0100" + Xor2("$03A0A01") + "\r"},
        {"protocol 3, 7 characters", 3, "$03R0A0\r", std::nullopt},
        {"empty line", 3, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildResultAck(c.frame, c.protocol), c.ack) << c.what;
    }
}

// 14 head characters + "00" + two checksum digits + CR give 19; the 22-character protocol 3 head
// gives 27.
TEST(ResultAck, LengthsAreNineteenAndTwentySeven) {
    EXPECT_EQ(BuildResultAck("$03R0A785634121FT00X00A1\r", 2)->size(), 19u);
    EXPECT_EQ(BuildResultAck("$03R0A01000000785634121F00T00X0055\r", 3)->size(), 27u);
}

// The version is the digit at index 9 of an 'I' frame; in "$01I00000200\r" that digit is 2. Any
// digit above 3 reads as 3. The line needs 10 characters, and a letter in that place gives
// nullopt.
TEST(IdentificationReply, ProtocolDigitCappedAtThree) {
    const struct {
        const char* what;
        std::string line;
        std::optional<int> version;
    } cases[] = {
        {"version 2", "$01I00000200\r", 2},
        {"version 3", "$01I00000300\r", 3},
        {"version 0", "$01I00000000\r", 0},
        {"version 1", "$01I00000100\r", 1},
        {"digit 7 gives 3", "$01I00000700\r", 3},
        {"exactly 10 characters", "$01I000002", 2},
        {"9 characters and CR", "$01I00000\r", std::nullopt},
        {"not a digit", "$01I00000A00\r", std::nullopt},
        {"not an identification reply", "$01L00000200\r", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IdentificationReplyVersion(c.line), c.version) << c.what;
    }
}

// `card` is the expected result; an empty string means no card could be read.
struct CardCase {
    const char* what;
    int protocol;
    std::string frame;
    std::string card;
};

// Below protocol 3, the 8 characters after "$01L20" are reversed by byte pair and lower-cased:
// A1B2C3D4 becomes d4c3b2a1. At protocol 3, the 14 characters after "$01L2007" are reversed with
// case kept, and the zero pairs that lead the field are dropped. Pairs are counted from the
// field's end, so in a cut field of odd length the first character goes: ABCDE gives DEBC.
TEST(CardNumber, BytePairsReversedCaseByProtocol) {
    const CardCase cases[] = {
        {"protocol 2 lower-cased", 2, "$01L20A1B2C3D41F00\r", "d4c3b2a1"},
        {"protocol 2 worked example", 2, "$01L200D0C0B0A1F00\r", "0a0b0c0d"},
        {"protocol 0 like 2", 0, "$01L20A1B2C3D41F00\r", "d4c3b2a1"},
        {"protocol 3 short card, case kept", 3, "$01L20070000000A1B2C3D160000\r", "3D2C1B0A"},
        {"protocol 3 worked example, four bytes", 3, "$01L20070000000D0C0B0A160000\r", "0A0B0C0D"},
        {"protocol 3 seven bytes", 3, "$01L20070A0B0C0D0E0F10160000\r", "100F0E0D0C0B0A"},
        {"protocol 3 zeros after the first character", 3, "$01L20071000000A1B2C3D160000\r", "3D2C1B0A000010"},
        {"protocol 3 lower case kept", 3, "$01L20070000000a1b2c3d160000\r", "3d2c1b0a"},
        {"protocol 2 field cut short", 2, "$01L20A1B2C\r", "2c1b"},
        {"protocol 3 odd leftover dropped", 3, "$01L2007ABCDE\r", "DEBC"},
        {"protocol 3 no card field", 3, "$01L2007\r", ""},
        {"empty frame", 3, "", ""},
        {"empty frame protocol 2", 2, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameCardNumber(c.frame, c.protocol), c.card) << c.what;
    }
}

// The protocol 3 field rule is applied with no protocol given. A field of only zeros, or one that
// leaves a character over, gives an empty card.
TEST(CardNumber, NormaliseUsesTheLongRuleWhateverTheProtocol) {
    EXPECT_EQ(NormaliseCardNumber("$01R20070000000A1B2C3D160000T00X00\r"), "3D2C1B0A");
    EXPECT_EQ(NormaliseCardNumber("$01R2007000000"), "");
    EXPECT_EQ(NormaliseCardNumber("$01R20070000000"), "");  // one character left over
    EXPECT_EQ(NormaliseCardNumber("$"), "");
}

// `ok` is what ParseLoginFrame must return. The four strings are its expected outputs and are
// checked only when `ok` is true.
struct LoginCase {
    const char* what;
    int protocol;
    std::string frame;
    bool ok;
    std::string type, address, card, first;
};

// Below protocol 3 a login frame needs 16 characters besides the CR, with the type at index 14.
// Protocol 3 needs 26, with the type at index 22. The same 25 characters therefore fail at 3 but
// parse at 2, where the type reads as "0A" and the card as 07000000 reversed, 00000007.
TEST(ParseLoginFrame, FieldsByProtocolAndMinimumLength) {
    const std::string v3_25 = "$02L20070000000A1B2C3D16";  // 24 characters
    const LoginCase cases[] = {
        {"protocol 2", 2, "$01L20A1B2C3D41F4E\r", true, "1F", "01", "d4c3b2a1", "20"},
        {"protocol 2, exactly 16", 2, "$01L20A1B2C3D416", true, "16", "01", "d4c3b2a1", "20"},
        {"protocol 2, 15 and CR", 2, "$01L20A1B2C3D41\r", false, "", "", "", ""},
        {"protocol 1 like 2", 1, "$01L20A1B2C3D41F4E\r", true, "1F", "01", "d4c3b2a1", "20"},
        {"protocol 3", 3, "$02L30070000000A1B2C3D1600\r", true, "16", "02", "3D2C1B0A", "30"},
        {"protocol 3, 25 characters fails", 3, v3_25 + "0", false, "", "", "", ""},
        {"the same 25 characters at protocol 2", 2, v3_25 + "0", true, "0A", "02", "00000007", "20"},
        {"protocol 3, 25 characters and CR fails", 3, v3_25 + "0\r", false, "", "", "", ""},
        {"empty", 3, "", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        // The "?" fill shows whether a failed parse wrote any output.
        std::string type = "?", address = "?", card = "?", first = "?";
        const bool ok = ParseLoginFrame(c.frame, c.protocol, type, address, card, first);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(type, c.type) << c.what;
            EXPECT_EQ(address, c.address) << c.what;
            EXPECT_EQ(card, c.card) << c.what;
            EXPECT_EQ(first, c.first) << c.what;
        } else {
            // Outputs of a failed parse are left as they were.
            EXPECT_EQ(type + address + card + first, "????") << c.what;
        }
    }
}

// MachineFrame pairs the text with the protocol it was read under, and the parse is given that
// version.
TEST(ParseLoginFrame, VersionTravelsWithTheFrameNotTheProcess) {
    // The frame was read under protocol 2: it parses by the version it came
    // with, whatever other machines speak.
    const MachineFrame read{"$01L20A1B2C3D41F4E\r", 2};
    std::string type, address, card, first;
    EXPECT_TRUE(ParseLoginFrame(read.text, read.protocol_version, type, address, card, first));
    EXPECT_EQ(type, "1F");
    EXPECT_EQ(card, "d4c3b2a1");
}

// Hex2 gives at least two upper-case digits and grows past them (0x168 gives "168"), and a
// negative value prints as its 32-bit pattern. ReadHex reads `count` digits from `pos` and accepts
// lower case. It gives nullopt when the text runs out, or when a CR or '-' stands in the way.
TEST(Hex, FormatAndRead) {
    EXPECT_EQ(Hex2(0), "00");
    EXPECT_EQ(Hex2(0x4B), "4B");
    EXPECT_EQ(Hex2(0x168), "168");
    EXPECT_EQ(Hex4(600), "0258");
    EXPECT_EQ(Hex2(-1), "FFFFFFFF");
    EXPECT_EQ(Hex4(-2), "FFFFFFFE");
    EXPECT_EQ(ReadHex("x04d2", 1, 4), 1234u);
    EXPECT_EQ(ReadHex("04D2", 0, 4), 1234u);
    EXPECT_EQ(ReadHex("04D", 0, 4), std::nullopt);
    EXPECT_EQ(ReadHex("04D\r", 0, 4), std::nullopt);
    EXPECT_EQ(ReadHex("04", 3, 1), std::nullopt);
    EXPECT_EQ(ReadHex("-1", 0, 2), std::nullopt);
}

}  // namespace
