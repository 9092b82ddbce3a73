// The port loop's memory of each machine's protocol version, driven by
// tables of what the line brings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/machine_link/Cserialcommthread.h"

namespace {

// ------------------------------------------------ one version per machine

struct Step {
    std::string reply;  // an identification reply, or "" for none
    int version = 0;    // what it announced
};

struct VersionCase {
    const char* shows;
    std::vector<Step> replies;
    std::vector<std::pair<std::string, int>> expected;  // a line, the version it is read by
};

TEST(LineProtocolVersions, EachMachineKeepsWhatItsOwnReplyAnnounced) {
    const std::string login01 = "$01L204D3C2B1A0100\r";
    const std::string login02 = "$02L208B7A6F5E0100\r";
    const std::string login05 = "$05L2011223344180000\r";
    const std::vector<VersionCase> cases = {
        {"nothing answered: the start version", {}, {{login01, 2}, {login02, 2}, {"$", 2}}},
        {"one machine answered: its line follows it",
         {{"$01I000003\r", 3}},
         {{login01, 3}, {login05, 3}}},
        {"two machines on one line, each by its own reply",
         {{"$01I000002\r", 2}, {"$02I000003\r", 3}},
         {{login01, 2}, {login02, 3}}},
        {"a later reply of the other machine changes nothing of the first",
         {{"$02I000003\r", 3}, {"$01I000002\r", 2}, {"$02I000003\r", 3}},
         {{login01, 2}, {login02, 3}}},
        {"a machine that answers anew is read by its new version",
         {{"$01I000003\r", 3}, {"$01I000001\r", 1}},
         {{login01, 1}}},
        {"a machine that never answered follows the line's last answer",
         {{"$01I000002\r", 2}, {"$02I000003\r", 3}},
         {{login05, 3}, {"$0", 3}}},
    };
    for (const VersionCase& c : cases) {
        LineProtocolVersions versions;
        for (const Step& step : c.replies) {
            versions.Identified(step.reply, step.version);
        }
        for (const auto& [line, version] : c.expected) {
            EXPECT_EQ(versions.VersionOf(line), version) << c.shows << ": " << line;
        }
    }
}

// A machine whose reply was lost (or never asked for) is read by the one
// protocol its frame's layout fits; a frame that fits both, or neither,
// follows the line's last answer.
TEST(LineProtocolVersions, AMachineThatNeverAnsweredIsReadByTheLayoutItsFrameFitsAlone) {
    const std::string login2 = "$02L208B7A6F5E0100\r";
    const std::string login3 = "$02L20000000008B7A6F5E010000\r";
    const std::string result2 = "$02R208B7A6F5E01T02080012330078X02001E78325A003C7A345800\r";
    const std::string result3 = "$02R20000000008B7A6F5E0100T020800B4330078X02001E78325A003C7A345800\r";
    struct Row {
        const char* shows;
        std::string line;
        int afterReply2;  // read by, when the line's last answer was 2
        int afterReply3;  // and when it was 3
    };
    const std::vector<Row> rows = {
        {"a protocol-3 login (26 fields)", login3, 3, 3},
        {"a protocol-2 login (16 fields)", login2, 2, 2},
        {"a login of another length", "$02L2011223344180000\r", 2, 3},
        {"a login piece", login3.substr(0, 20), 2, 3},
        {"a protocol-3 result", result3, 3, 3},
        {"a protocol-2 result", result2, 2, 2},
        {"a protocol-3 result piece past where protocol 2 wants its block", result3.substr(0, 20), 3, 3},
        {"a protocol-2 result piece up to its result block", result2.substr(0, 18), 2, 2},
        {"a result piece both heads fit", result3.substr(0, 12), 2, 3},
        {"a result neither layout fits", "$02R20Z\r", 2, 3},
        {"an identification reply", "$02I000003\r", 2, 3},
    };
    for (const Row& row : rows) {
        for (const int last : {2, 3}) {
            LineProtocolVersions versions;
            versions.Identified("$01I00000" + std::to_string(last) + "\r", last);
            EXPECT_EQ(versions.VersionOf(row.line), last == 2 ? row.afterReply2 : row.afterReply3)
                << row.shows << ", line's last answer " << last;
        }
    }
    // A machine's own answer comes first, whatever its frames look like.
    LineProtocolVersions versions;
    versions.Identified("$02I000002\r", 2);
    EXPECT_EQ(versions.VersionOf(login3), 2);
}

TEST(LineProtocolVersions, AddressesBeyondTheBoundFollowTheLine) {
    LineProtocolVersions versions;
    for (std::size_t i = 0; i < LineProtocolVersions::MaxAddresses + 10; ++i) {
        std::string address(2, '\0');
        address[0] = static_cast<char>('A' + i / 26);
        address[1] = static_cast<char>('a' + i % 26);
        versions.Identified("$" + address + "I000003\r", 3);
    }
    versions.Identified("$01I000002\r", 2);
    EXPECT_EQ(versions.VersionOf("$AaR"), 3) << "remembered";
    EXPECT_EQ(versions.VersionOf("$01L"), 2) << "beyond the bound: the line's last answer";
}

}  // namespace
