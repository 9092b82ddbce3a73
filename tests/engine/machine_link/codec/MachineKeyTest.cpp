// A machine's key (machine type and address, two hex digits each) as logins,
// results and links read it: which texts are keys, which keys share an
// address, and the key a frame names at each protocol.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/machine_link/MachineKey.h"

namespace {

TEST(MachineKey, WhichTextsAreKeysAndTheirAddresses)
{
    struct Case {
        const char* key;
        std::optional<std::uint32_t> number;
        std::optional<std::uint32_t> address;
    };
    const Case cases[] = {
        {"0101", 0x0101, 0x01},
        {"1F03", 0x1F03, 0x03},
        {"1f03", 0x1F03, 0x03},
        {"01FF", 0x01FF, 0xFF},
        {"0100", 0x0100, 0x00},
        {"01G1", std::nullopt, std::nullopt},
        {"010", std::nullopt, std::nullopt},
        {"01011", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"FFFF", 0xFFFF, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(MachineKeyNumber(c.key), c.number);
        EXPECT_EQ(MachineKeyAddress(c.key), c.address);
    }
}

TEST(MachineKey, KeysAtOneAddress)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"0101", "1601", true},   // two machine types at address 01
        {"1F0a", "160A", true},   // either letter case
        {"0101", "0102", false},  // another address
        {"0100", "01", false},    // no key: never the address of one
        {"0100", "XX00", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(SameMachineAddress(c.a, c.b), c.same);
        EXPECT_EQ(SameMachineAddress(c.b, c.a), c.same);
    }
}

TEST(MachineKey, TheKeyAFrameNames)
{
    struct Case {
        const char* frame;
        int protocol;
        const char* key;
    };
    const Case cases[] = {
        {"$01R204D3C2B1A01T0208\r", 2, "0101"},
        {"$03R0A4D3C2B1A1F\r", 2, "1F03"},
        {"$01R20000000004D3C2B1A0100T02\r", 3, "0101"},
        {"$01L204D3C2B1A0100\r", 2, "0101"},
        {"$01R204D3C2B1A0\r", 2, ""},  // cut inside the machine type
        {"$01R20000000004D3C2B1A\r", 3, ""},
        {"$0", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(FrameMachineKey(c.frame, c.protocol), c.key);
    }
}

}  // namespace
