// The Debug page: the engine's lines reach their memos in the order produced
// from any thread, a memo keeps a bounded number of lines of bounded length,
// the power lines, and "Save log" with its four files.
#include <QLineEdit>
#include <QPushButton>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <atomic>
#include <chrono>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/readers/DebugOutput.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "tests/support/messages/LoopGaps.h"

namespace desktoptest {
namespace {

namespace fs = std::filesystem;

using DebugPage = FormFixture;

TEST_F(DebugPage, EngineLinesFromManyThreadsArriveInOrderOnTheirMemos) {
    TForm2& form = MakeForm();
    form.FlushDebugLines();
    form.Memo1->clear();
    form.Memo2->clear();
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                const std::wstring line = L"t" + std::to_wstring(t) + L" " + std::to_wstring(i);
                if (t % 2 == 0) {
                    LineDebug(LineDebugTarget::SerialMemo, line);
                } else {
                    DebugLine(DebugMemo::ServerData, line);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    LineDebug(LineDebugTarget::CallsWaiting, L"3");
    LineDebug(LineDebugTarget::PersonsWaiting, L"2");
    DebugLine(DebugMemo::MachineList, L"Bike");
    LineDebug(LineDebugTarget::MachinesMemo, L"0101");
    LineDebug(LineDebugTarget::PortListMemo, L"ttyUSB0 - FTDI");
    ASSERT_TRUE(RunUntil([&] { return HasLine(form.Memo3, L"ttyUSB0 - FTDI"); })) << "no delivery without asking";

    // Each thread's lines in the order it wrote them.
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<std::wstring> lines = Lines(t % 2 == 0 ? form.Memo1 : form.Memo2);
        int next = 0;
        for (const std::wstring& line : lines) {
            if (line.rfind(L"t" + std::to_wstring(t) + L" ", 0) == 0) {
                EXPECT_EQ(line, L"t" + std::to_wstring(t) + L" " + std::to_wstring(next)) << "thread " << t;
                ++next;
            }
        }
        EXPECT_EQ(next, kLinesEach) << "thread " << t;
    }
    EXPECT_EQ(form.Edit2->text().toStdString(), "3");
    EXPECT_EQ(form.Edit1->text().toStdString(), "2");
    EXPECT_TRUE(HasLine(form.Memo6, L"Bike"));
    EXPECT_TRUE(HasLine(form.Memo4, L"0101"));
}

TEST_F(DebugPage, AMemoKeepsItsNewestLinesUpToTheLimit) {
    TForm2& form = MakeForm();
    for (int i = 0; i < kMemoLineLimit + 250; ++i) {
        form.AddLine(DebugTarget::Memo3, L"line " + std::to_wstring(i));
    }
    form.FlushDebugLines();
    const std::vector<std::wstring> lines = Lines(form.Memo3);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMemoLineLimit));
    EXPECT_EQ(lines.front(), L"line 250");
    EXPECT_EQ(lines.back(), L"line " + std::to_wstring(kMemoLineLimit + 249));
}

// A line longer than the bound keeps its start and says how much was cut.
TEST_F(DebugPage, AMemoLineKeepsItsStartUpToTheLengthBound) {
    TForm2& form = MakeForm();
    const std::wstring answer = L"{\"error\":\"" + std::wstring(3 * kMaxDebugLineLength, L'x') + L"\"}";
    form.AddLine(DebugTarget::Memo2, answer);
    form.AddLine(DebugTarget::Memo2, std::wstring(kMaxDebugLineLength, L'y'));
    form.FlushDebugLines();
    const std::vector<std::wstring> lines = Lines(form.Memo2);
    ASSERT_GE(lines.size(), 2u);
    const std::size_t cut = answer.size() - kMaxDebugLineLength;
    EXPECT_EQ(lines[lines.size() - 2],
              answer.substr(0, kMaxDebugLineLength) + L" ... (" + std::to_wstring(cut) + L" characters cut)");
    EXPECT_EQ(lines.back(), std::wstring(kMaxDebugLineLength, L'y')) << "a line at the bound is kept whole";
}

// A line faster than any machine (a flood through the port thread's sink):
// the window still gets its turns (clicks, paints) between batches, and what
// reaches the memo is its newest lines, no more than it keeps.
TEST_F(DebugPage, AFloodOfLinesLeavesTheWindowItsTurnsAndQueuesNoMoreThanAMemoKeeps) {
    TForm2& form = MakeForm();
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::thread flood([&] {
        const std::wstring filler(200, L'x');
        while (!stop.load()) {
            LineDebug(LineDebugTarget::SerialMemo, L"IN: " + std::to_wstring(pushed.load()) + L" " + filler);
            pushed.fetch_add(1);
        }
    });
    // The loop's turns, as a timer sees them.
    test_loop::LoopGaps gaps;
    RunUntil([] { return false; }, 3s);
    stop = true;
    flood.join();
    gaps.Stop();
    form.FlushDebugLines();
    // A window starved by the flood waits out all of its 3 s; a loaded
    // machine (sanitizers, parallel tests) may delay a turn by a second.
    EXPECT_LT(gaps.Longest(), 2s) << "the window waited " << gaps.LongestMs() << " ms for a turn (" << gaps.Ticks()
                                  << " turns, " << pushed.load() << " lines)";
    const std::vector<std::wstring> lines = Lines(form.Memo1);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMemoLineLimit));
    EXPECT_EQ(lines.back().rfind(L"IN: " + std::to_wstring(pushed.load() - 1) + L" ", 0), 0u);
}

struct PowerCase {
    WPARAM event;
    const wchar_t* line;  // nullptr: no line
};

TEST_F(DebugPage, PowerEventsAddTheirLineToMemo3Only) {
    const PowerCase cases[] = {
        {PBT_APMSUSPEND, L"System going to suspend power!"},
        {PBT_APMRESUMEAUTOMATIC, L"System is resuming automatically!"},
        {PBT_APMRESUMESUSPEND, L"System is resuming from suspend!"},
        {10, nullptr},  // a power status change
    };
    TForm2& form = MakeForm();
    for (const PowerCase& c : cases) {
        form.FlushDebugLines();
        const std::vector<std::wstring> before = Lines(form.Memo3);
        const std::size_t ports = form.Ports.size();
        form.Dispatch({WM_POWERBROADCAST, c.event, 0});
        form.FlushDebugLines();
        std::vector<std::wstring> expected = before;
        if (c.line) expected.push_back(c.line);
        EXPECT_EQ(Lines(form.Memo3), expected) << c.event;
        EXPECT_EQ(form.Ports.size(), ports);
    }
}

// logind's PrepareForSleep: true before the sleep, false after the wake-up.
TEST_F(DebugPage, SleepSignalsGiveTheSuspendAndTheResumeLine) {
    TForm2& form = MakeForm();
    form.OnPrepareForSleep(true);
    form.OnPrepareForSleep(false);
    form.FlushDebugLines();
    EXPECT_EQ(Lines(form.Memo3),
              (std::vector<std::wstring>{L"System going to suspend power!", L"System is resuming automatically!"}));
}

class SaveLog : public FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        folder_ = settings_.Root() / "cwd";
        fs::create_directories(folder_);
        old_ = fs::current_path();
        fs::current_path(folder_);
    }
    void TearDown() override {
        fs::current_path(old_);
        FormFixture::TearDown();
    }
    std::string Read(const char* name) const {
        std::ifstream in(folder_ / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Fill(TForm2& form, const std::wstring& tag) {
        form.AddLine(DebugTarget::Memo1, L"serial " + tag);
        form.AddLine(DebugTarget::Memo2, L"server " + tag);
        form.AddLine(DebugTarget::Memo3, L"ports " + tag);
        form.AddLine(DebugTarget::Memo4, L"machines " + tag);
    }
    fs::path folder_;
    fs::path old_;
};

TEST_F(SaveLog, WritesTheFourMemosToTheirFilesAndReplacesThemEachTime) {
    TForm2& form = MakeForm();
    form.FlushDebugLines();
    form.Memo2->clear();  // the start-up's own lines
    form.Memo2->setProperty("startsWithEmptyLine", true);
    form.Memo6->clear();
    Fill(form, L"one");
    form.Button11->click();
    EXPECT_EQ(Read("Log_serial_port.txt"), "\nserial one\n");
    EXPECT_EQ(Read("Log_dravo_data.txt"), "\nserver one\n");
    EXPECT_EQ(Read("Log_found_serial_ports.txt"), "ports one\n");
    EXPECT_EQ(Read("Log_found_machines.txt"), "\nmachines one\n");
    EXPECT_TRUE(notifier_->Texts.empty());

    Fill(form, L"two");
    form.Button11->click();
    EXPECT_EQ(Read("Log_serial_port.txt"), "\nserial one\nserial two\n");
    EXPECT_EQ(Read("Log_found_serial_ports.txt"), "ports one\nports two\n");
}

// A frame's line as the port thread gives it ends with the frame's CR: the
// memo and its log file show the frame, with no empty line after it.
TEST_F(SaveLog, AFramesLineEndMakesNoEmptyLine) {
    TForm2& form = MakeForm();
    form.FlushDebugLines();
    form.Memo1->clear();
    form.Memo1->setProperty("startsWithEmptyLine", true);
    LineDebug(LineDebugTarget::SerialMemo, L"10:00:00 ttyUSB0 IN: @0101L1234\r");
    LineDebug(LineDebugTarget::SerialMemo, L"10:00:01 OUT: @0101R1\r\n");
    form.Button11->click();
    EXPECT_EQ(Read("Log_serial_port.txt"), "\n10:00:00 ttyUSB0 IN: @0101L1234\n10:00:01 OUT: @0101R1\n");
    EXPECT_EQ(Lines(form.Memo1).back(), L"10:00:01 OUT: @0101R1");
}

TEST_F(SaveLog, AFileThatCannotBeWrittenIsNamedAndTheOthersAreSaved) {
    fs::create_directory(folder_ / "Log_dravo_data.txt");  // a folder in the file's place
    TForm2& form = MakeForm();
    Fill(form, L"one");
    form.Button11->click();
    ASSERT_EQ(notifier_->Texts.size(), 1u);
    EXPECT_EQ(WideText(notifier_->Texts[0]), "Could not save Log_dravo_data.txt: Is a directory");
    EXPECT_NE(Read("Log_serial_port.txt").find("serial one"), std::string::npos);
    EXPECT_NE(Read("Log_found_serial_ports.txt").find("ports one"), std::string::npos);
    EXPECT_NE(Read("Log_found_machines.txt").find("machines one"), std::string::npos);
    EXPECT_TRUE(log_.Saw("Could not save Log_dravo_data.txt"));
}

}  // namespace
}  // namespace desktoptest
