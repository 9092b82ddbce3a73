// The desktop debug-line sink: off by default, lines reach the installed sink.
#include "engine/readers/DebugOutput.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(DebugOutput, NothingWithoutSinkAndLinesWithOne)
{
    // Clearing the sink first keeps a sink left by an earlier test from counting; the "dropped"
    // line below goes nowhere, so the vector later holds only two lines.
    SetDebugSink({});
    EXPECT_FALSE(DebugOutputEnabled());
    DebugLine(DebugMemo::ServerData, L"dropped");

    std::vector<std::wstring> lines;
    SetDebugSink([&](DebugMemo memo, std::wstring_view line) {
        // The prefix records which memo each line was sent under, so the comparison below checks
        // the memo as well as the text.
        lines.push_back((memo == DebugMemo::ServerData ? L"2:" : L"6:") + std::wstring(line));
    });
    EXPECT_TRUE(DebugOutputEnabled());
    DebugLine(DebugMemo::ServerData, L"one");
    DebugLine(DebugMemo::MachineList, L"two");

    // SetDebugSink hands back the sink it replaces, so a caller can put it back later.
    const DebugSink previous = SetDebugSink({});
    EXPECT_TRUE(previous);
    EXPECT_FALSE(DebugOutputEnabled());
    DebugLine(DebugMemo::ServerData, L"dropped too");
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"2:one", L"6:two"}));
}

}  // namespace
