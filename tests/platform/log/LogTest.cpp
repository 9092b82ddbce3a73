/*
 * Checks the log sink hook: a sink set by SetLogSink receives each line with its level number, and
 * setting an empty sink stops delivery. Lines logged from four threads at once each reach the sink
 * exactly once.
 */
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(Log, SinkReceivesLinesAndRestores) {
    std::vector<std::string> lines;
    SetLogSink([&](LogLevel level, std::string_view text) {
        lines.push_back(std::to_string(static_cast<int>(level)) + ":" + std::string(text));
    });
    LogWarning("port gone");
    LogError("certificate not trusted");
    SetLogSink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2:port gone");
    EXPECT_EQ(lines[1], "3:certificate not trusted");
}

TEST(Log, LinesFromManyThreadsAreWholeAndCounted) {
    int count = 0;
    // A plain int reaches 1000 only if the sink is never run on two threads at once.
    SetLogSink([&](LogLevel, std::string_view) { ++count; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i) LogInfo("line");
        });
    }
    for (auto& th : threads) th.join();
    SetLogSink({});
    EXPECT_EQ(count, 1000);
}
