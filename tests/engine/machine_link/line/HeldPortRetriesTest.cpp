// The tries of held ports, as both programs make them: the pause doubles from
// 1 s up to 60 s, a port held again is tried again, a limit of tries ends
// them with a log line, and a try now counts afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/machine_link/Portdiscovery.h"
#include "tests/support/log/LogCapture.h"

namespace {

class HeldPortRetriesTest : public testing::Test {
protected:
    HeldPortRetries Make(int maxTries) {
        return HeldPortRetries([this](std::uint32_t pauseMs) { pauses.push_back(pauseMs); }, [this] { ++stops; },
                               maxTries);
    }
    // The owner's reopen: the port is held again while `stillHeld`.
    HeldPortRetries::Reopen Reopen(HeldPortRetries& retries) {
        return [this, &retries](const std::wstring& name) {
            reopened.push_back(name);
            if (stillHeld) {
                retries.Add(name);
            }
        };
    }

    std::vector<std::uint32_t> pauses;
    int stops = 0;
    std::vector<std::wstring> reopened;
    bool stillHeld = true;
};

TEST_F(HeldPortRetriesTest, ThePauseDoublesUpToAMinuteAndTheTriesGoOnUntilFree) {
    HeldPortRetries retries = Make(HeldPortRetries::NoLimit);
    retries.Add(L"ttyUSB0");
    retries.Add(L"ttyUSB1");
    retries.Add(L"ttyUSB0");  // noted once; the timer already runs
    EXPECT_EQ(pauses, (std::vector<std::uint32_t>{1000}));
    for (int i = 0; i < 9; ++i) {
        retries.Retry(Reopen(retries));
    }
    EXPECT_EQ(pauses, (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
    EXPECT_EQ(reopened.size(), 18u);
    stillHeld = false;
    retries.Retry(Reopen(retries));
    EXPECT_TRUE(retries.Names().empty());
    EXPECT_EQ(pauses.size(), 10u) << "a port that opened is not tried again";
}

TEST_F(HeldPortRetriesTest, ALimitEndsTheTriesWithALogLineAndATryNowCountsAfresh) {
    LogCapture log;
    HeldPortRetries retries = Make(3);
    retries.Add(L"ttyUSB0", false);
    EXPECT_TRUE(pauses.empty()) << "only noted";
    retries.RetryNow(Reopen(retries));
    retries.Retry(Reopen(retries));
    retries.Retry(Reopen(retries));
    retries.Retry(Reopen(retries));
    EXPECT_EQ(pauses, (std::vector<std::uint32_t>{1000, 2000, 4000}));
    EXPECT_TRUE(retries.Names().empty());
    EXPECT_TRUE(log.Saw("still held by another program after 3 tries, not tried again: ttyUSB0"));

    retries.Add(L"ttyUSB0", false);
    retries.RetryNow(Reopen(retries));
    EXPECT_EQ(pauses.back(), 1000u) << "counted afresh";
    retries.Clear();
    EXPECT_TRUE(retries.Names().empty());
}

}  // namespace
