// The start-up's pause before it asks again: doubling while the same step
// fails the same way, capped, and back to the first pause on a failure of
// another kind or step, or on an answer of the failing step.
#include "engine/server/StartupBackoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(StartupBackoff, PausesOfASequenceOfTries)
{
    struct Try {
        const char* step;  // nullptr: the step answered
        const char* kind;
        std::uint32_t pauseMs;  // after a failure; 0 after an answer
    };
    struct Case {
        const char* shows;
        std::vector<Try> tries;
    };
    const Case cases[] = {
        {"the same failure doubles the pause up to the longest",
         {{"equipment", "401", 1000}, {"equipment", "401", 2000}, {"equipment", "401", 4000},
          {"equipment", "401", 8000}, {"equipment", "401", 16000}, {"equipment", "401", 32000},
          {"equipment", "401", 60000}, {"equipment", "401", 60000}}},
        {"another status is news: the first pause again",
         {{"equipment", "401", 1000}, {"equipment", "401", 2000}, {"equipment", "503", 1000},
          {"equipment", "503", 2000}}},
        {"another step failing is news",
         {{"equipment", "401", 1000}, {"equipment", "401", 2000}, {"activities", "401", 1000}}},
        {"an answer of the failing step starts afresh",
         {{"equipment", "401", 1000}, {"equipment", "401", 2000}, {"equipment", nullptr, 0},
          {"equipment", "401", 1000}}},
        {"an answer of an earlier step keeps the streak of the later one",
         {{"activities", "401", 1000}, {"equipment", nullptr, 1000}, {"activities", "401", 2000},
          {"equipment", nullptr, 2000}, {"activities", "401", 4000}}},
    };
    for (const Case& c : cases) {
        StartupBackoff backoff;
        for (std::size_t i = 0; i < c.tries.size(); ++i) {
            const Try& t = c.tries[i];
            if (t.kind == nullptr) {
                backoff.Answered(t.step);
                EXPECT_EQ(backoff.CurrentPauseMs(), t.pauseMs) << c.shows << ", try " << i;
            } else {
                EXPECT_EQ(backoff.Failed(t.step, t.kind), t.pauseMs) << c.shows << ", try " << i;
            }
        }
    }
}

// A year of the same failure neither overflows nor leaves the longest pause.
TEST(StartupBackoff, ALongStreakStaysAtTheLongestPause)
{
    StartupBackoff backoff({250, 4000});
    std::uint32_t pause = 0;
    for (int i = 0; i < 600000; ++i)
        pause = backoff.Failed("machines", "no connection");
    EXPECT_EQ(pause, 4000u);
    EXPECT_EQ(backoff.FailuresInARow(), 600000);
}

TEST(StartupBackoff, PauseTextForTheLogLine)
{
    const std::pair<std::uint32_t, const char*> rows[] = {
        {1000, "1 s"}, {2000, "2 s"}, {32000, "32 s"}, {60000, "1 min"}, {90000, "1 min 30 s"},
        {300000, "5 min"}, {100, "100 ms"}, {1500, "1500 ms"},
    };
    for (const auto& [pause, text] : rows)
        EXPECT_EQ(PauseText(pause), text) << pause;
}

}  // namespace
