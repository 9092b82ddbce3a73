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
