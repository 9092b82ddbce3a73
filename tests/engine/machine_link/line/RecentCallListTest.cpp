// The port loop's memory of recent calls, driven by a table of sightings with
// their times: what is accepted, what is a repeat, what is forgotten.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/machine_link/Cserialcommthread.h"

namespace {

using Verdict = RecentCallList::Verdict;

// Protocol < 3 login frame of machine 01, card field 4D3C2B1A, type 1F.
const std::string LOGIN_01 = "$01L204D3C2B1A1F0000\r";
// The same card at machine 02.
const std::string LOGIN_02 = "$02L204D3C2B1A1F0000\r";
// Protocol 3 login of machine 01 and variants in the fields that do not count.
const std::string LONG_LOGIN = "$01L20230000004D3C2B1A1F0000\r";
const std::string LONG_LOGIN_OTHER_SECOND_FIELD = "$01L20990000004D3C2B1A1F0000\r";
const std::string LONG_LOGIN_OTHER_TAIL = "$01L20230000004D3C2B1A1F7755\r";
const std::string LONG_LOGIN_OTHER_CARD = "$01L20230000004D3C2B1B1F0000\r";

struct Sighting {
    std::string line;
    std::int64_t atMs;
    Verdict expected;
};

struct Case {
    const char* name;
    int protocol;
    std::vector<Sighting> sightings;
};

constexpr std::int64_t S = 1000;

class RecentCallListCases : public testing::TestWithParam<Case> {};

TEST_P(RecentCallListCases, VerdictsInOrder) {
    const Case& c = GetParam();
    RecentCallList calls;
    for (std::size_t i = 0; i < c.sightings.size(); ++i) {
        const Sighting& s = c.sightings[i];
        calls.Prune(s.atMs);
        EXPECT_EQ(calls.Judge(s.line, c.protocol, s.atMs), s.expected) << c.name << ", sighting " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecentCallListCases,
    testing::Values(
        // Sent again every 2 s: each sighting renews the time, so it is never
        // accepted again until a pause of 4 s.
        Case{"every2s", 2,
             {{LOGIN_01, 0, Verdict::AcceptedEmpty},
              {LOGIN_01, 2 * S, Verdict::Repeat},
              {LOGIN_01, 4 * S, Verdict::Repeat},
              {LOGIN_01, 6 * S, Verdict::Repeat},
              {LOGIN_01, 10 * S, Verdict::AcceptedOverTime}}},
        Case{"after5s", 2, {{LOGIN_01, 0, Verdict::AcceptedEmpty}, {LOGIN_01, 5 * S, Verdict::AcceptedOverTime}}},
        Case{"justUnder4s", 2, {{LOGIN_01, 0, Verdict::AcceptedEmpty}, {LOGIN_01, 3999, Verdict::Repeat}}},
        Case{"exactly4s", 2, {{LOGIN_01, 0, Verdict::AcceptedEmpty}, {LOGIN_01, 4 * S, Verdict::AcceptedOverTime}}},
        // Forgotten once more than 10 whole seconds old: 10.9 s stays, 11 s goes.
        Case{"keptAt10s9", 2,
             {{LOGIN_01, 0, Verdict::AcceptedEmpty},
              {LOGIN_02, 10'900, Verdict::AcceptedNew},
              {LOGIN_01, 10'950, Verdict::AcceptedOverTime}}},
        Case{"forgottenAt11s", 2, {{LOGIN_01, 0, Verdict::AcceptedEmpty}, {LOGIN_01, 11 * S, Verdict::AcceptedEmpty}}},
        // A clock set back still gives a positive age.
        Case{"clockBack", 2, {{LOGIN_01, 20 * S, Verdict::AcceptedEmpty}, {LOGIN_01, 18 * S, Verdict::Repeat}}},
        // The same card at two machines is two calls.
        Case{"twoMachines", 2, {{LOGIN_01, 0, Verdict::AcceptedEmpty}, {LOGIN_02, 1 * S, Verdict::AcceptedNew}}},
        // Below protocol 3 a partial line contained in a remembered frame matches it.
        Case{"partialContained", 2,
             {{LOGIN_01, 0, Verdict::AcceptedEmpty}, {"4D3C2B1A1F", 1 * S, Verdict::Repeat}}},
        // Short lines (a lone CR, noise) take no part: not remembered, not
        // matched, never renewing a call.
        Case{"shortLinesIgnored", 2,
             {{"\r", 0, Verdict::Ignored},
              {"$01\r", 0, Verdict::Ignored},
              {LOGIN_01, 0, Verdict::AcceptedEmpty},
              {"\r", 3 * S, Verdict::Ignored},
              {"L20\r", 3 * S, Verdict::Ignored},
              {LOGIN_01, 5 * S, Verdict::AcceptedOverTime}}},
        // Protocol 3: the second field, the field after the machine type and
        // the checksum play no part; the card does.
        Case{"longHeadSameCall", 3,
             {{LONG_LOGIN, 0, Verdict::AcceptedEmpty},
              {LONG_LOGIN_OTHER_SECOND_FIELD, 1 * S, Verdict::Repeat},
              {LONG_LOGIN_OTHER_TAIL, 2 * S, Verdict::Repeat},
              {LONG_LOGIN_OTHER_CARD, 3 * S, Verdict::AcceptedNew}}},
        Case{"longHeadShortLineMatchesNothing", 3,
             {{LONG_LOGIN, 0, Verdict::AcceptedEmpty}, {"$01L202\r", 1 * S, Verdict::AcceptedNew}}},
        // Below protocol 3 frames that differ anywhere are different calls.
        Case{"shortHeadDiffersInChecksum", 2,
             {{LOGIN_01, 0, Verdict::AcceptedEmpty}, {"$01L204D3C2B1A1F0001\r", 1 * S, Verdict::AcceptedNew}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(RecentCallList, PruneDropsOnlyOldCallsAndSkipsNone) {
    RecentCallList calls;
    calls.Judge("$01L204D3C2B1A1F0000\r", 2, 0);
    calls.Judge("$02L204D3C2B1A1F0000\r", 2, 0);
    calls.Judge("$03L204D3C2B1A1F0000\r", 2, 5 * S);
    calls.Prune(11 * S);
    EXPECT_EQ(calls.Size(), 1u) << "two neighbouring old calls both go";
    calls.Prune(16 * S);
    EXPECT_TRUE(calls.Empty());
}

}  // namespace
