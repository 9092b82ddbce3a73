// The port thread on a real pseudo-terminal: the test plays the machine byte
// for byte and steps the thread's clocks instead of sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/machine_link/Cserialcommthread.h"
#include "engine/machine_link/Serialconnection.h"
#include "engine/settings_model/Globals.h"
#include "platform/devices/Devices.h"
#include "platform/text/Text.h"
#include "tests/engine/machine_link/line/LineTestSupport.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace line_test;

const std::string IDENTIFICATION_REQUEST = "$01VB00\r";
const std::string IDENTIFICATION_ON_WIRE = "$01VB73\r";
const std::string PING = "$01VB00\r";
const std::string LOGIN = "$01L204D3C2B1A1F0000\r";
const std::string LOGIN_MACHINE_2 = "$02L204D3C2B1A1F0000\r";
// The acknowledgement examples: protocol 2 and protocol 3.
const std::string RESULT_2 = "$03R0A785634121FT0101000AX00FF\r";
const std::string ACK_2 = "$03A0A78563412001F\r";
const std::string RESULT_3 = "$03R0A01000000785634121F00T00X0000\r";
const std::string ACK_3 = "$03A0A0100000078563412001E\r";

std::string IdentificationReply(char digit) { return std::string("$01I00000") + digit + "00\r"; }

class PortThreadTest : public OneMachineTest {
protected:
    void TearDown() override {
        StopThread();
        OneMachineTest::TearDown();
    }

    void StartThread(const std::string& port = "ttyUSB0") { StartThreadWith(MakeHooks(clock, events), port); }

    void StartThreadWith(PortLineHooks hooks, const std::string& port = "ttyUSB0") {
        const WindowHandle window =
            AllocateHWnd([this](const WindowMessage& message) { notices.push_back(message.WParam); });
        thread = std::make_unique<SerialCommThread>(window, true, port, std::move(hooks));
        thread->Start();
    }

    void StopThread() {
        if (thread) {
            thread->Terminate();
            thread->WaitFor();
            thread->FreeSyncObjects();
            thread.reset();
        }
    }

    std::size_t Notices(WPARAM what) const {
        std::size_t count = 0;
        for (WPARAM notice : notices) {
            count += notice == what ? 1 : 0;
        }
        return count;
    }

    bool WaitNotices(WPARAM what, std::size_t count) {
        return RunUntil([&] { return Notices(what) >= count; });
    }

    bool WaitDebug(const std::wstring& text, std::size_t count = 1) {
        return RunUntil([&] { return output.DebugCount(LineDebugTarget::SerialMemo, text) >= count; });
    }

    bool WaitEvent(const std::string& description, std::size_t count = 1) {
        return RunUntil([&] { return events.Count(description) >= count; });
    }

    std::vector<WPARAM> notices;
    std::unique_ptr<SerialCommThread> thread;
};

// ------------------------------------------------------------ the mailbox

TEST_F(PortThreadTest, SentFrameGetsItsChecksumAndIsReportedWritten) {
    StartThread();
    thread->SendFrame(IDENTIFICATION_REQUEST);
    EXPECT_EQ(thread->LastSentFrame(), IDENTIFICATION_ON_WIRE);
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    ASSERT_TRUE(WaitNotices(SERIAL_FRAME_WRITTEN, 1));

    // Placeholder digits that hold a checksum of their own are replaced.
    thread->SendFrame("$01VB55\r");
    ASSERT_TRUE(machine.WaitForLines(2));
    EXPECT_EQ(machine.Lines()[1], IDENTIFICATION_ON_WIRE);
    // The frame's line shows it without its CR.
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L" OUT: $01VB73"), 2u);
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L"\r"), 0u);
}

TEST_F(PortThreadTest, FramesHandedOverBeforeTheNextPassAllGoOutInOrder) {
    StartThread();
    const std::vector<std::string> frames = {"$01P20AA00\r", "$02P20BB00\r", "$01E2000\r"};
    for (const std::string& frame : frames) {
        thread->SendFrame(frame);
    }
    ASSERT_TRUE(machine.WaitForLines(3));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(machine.Lines()[i], WithLineChecksum(frames[i])) << i;
    }
    EXPECT_TRUE(WaitNotices(SERIAL_FRAME_WRITTEN, 3));
}

TEST_F(PortThreadTest, FrameTooShortForItsChecksumIsRefused) {
    StartThread();
    thread->SendFrame("\r");
    EXPECT_TRUE(output.LogContains("too short to send"));
    thread->SendFrame(IDENTIFICATION_REQUEST);
    ASSERT_TRUE(machine.WaitForLines(1));
    EXPECT_EQ(machine.Lines()[0], IDENTIFICATION_ON_WIRE) << "nothing of the refused frame went out";
}

TEST_F(PortThreadTest, WriteThatFailsIsNotReportedAsWritten) {
    SendLogs = true;
    PrimaryEquipmentId = 7;
    StartThread();
    pty.StopPortOutput();  // the line is held: the write cannot finish
    thread->SendFrame(IDENTIFICATION_REQUEST);
    ASSERT_TRUE(WaitLog("frame not written"));
    pty.ResumePortOutput();
    EXPECT_EQ(Notices(SERIAL_FRAME_WRITTEN), 0u);
    EXPECT_FALSE(events.HasDescription("Data out:" + IDENTIFICATION_ON_WIRE));

    // The line works again for the next frame.
    machine.Settle();
    machine.Clear();
    thread->SendFrame(IDENTIFICATION_REQUEST);
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    EXPECT_TRUE(WaitNotices(SERIAL_FRAME_WRITTEN, 1));
    EXPECT_TRUE(WaitEvent("Data out:" + IDENTIFICATION_ON_WIRE));
}

// A machine that sends a line byte by byte, far quicker than the pause that
// ends a line.
constexpr auto BYTE_GAP = 10ms;

TEST_F(PortThreadTest, ReplyHandedOverDuringAMachinesLineGoesOutAfterItsCr) {
    StartThread();
    const std::size_t begun = 6;
    ASSERT_TRUE(machine.Send(LOGIN.substr(0, begun)));
    // The bytes reach the port's thread, which a loaded machine may take a
    // while to run; well within the silence that would end the line.
    machine.Settle(BYTE_GAP * 4);
    thread->SendFrame(IDENTIFICATION_REQUEST);
    for (std::size_t i = begun; i + 1 < LOGIN.size(); ++i) {
        machine.Settle(BYTE_GAP);
        ASSERT_TRUE(machine.Lines().empty()) << "written into the machine's line before byte " << i;
        ASSERT_TRUE(machine.Send(LOGIN.substr(i, 1)));
    }
    machine.Settle(BYTE_GAP * 3);
    ASSERT_TRUE(machine.Lines().empty()) << "written before the line's CR";

    ASSERT_TRUE(machine.Send("\r"));
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    // The line was read whole, as one login.
    ASSERT_TRUE(WaitNotices(SERIAL_LOGINS_WAITING, 1));
    const std::vector<MachineFrame> logins = thread->TakeWaitingLogins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].text, LOGIN);
    EXPECT_TRUE(WaitNotices(SERIAL_FRAME_WRITTEN, 1));
}

TEST_F(PortThreadTest, LineBrokenByALongPauseIsTwoReadsAndTheHostSpeaksInThePause) {
    StartThread();
    const std::string head = "$01L204D3";
    const std::string rest = LOGIN.substr(head.size());
    ASSERT_TRUE(machine.Send(head));
    machine.Settle(BYTE_GAP);
    thread->SendFrame(IDENTIFICATION_REQUEST);
    // The pause ends the machine's line: the reply may go out.
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    ASSERT_TRUE(machine.Send(rest));
    // Lines show the frame without its CR.
    const auto shown = [](const std::string& frame) { return Utf8ToWide(frame.substr(0, frame.find('\r'))); };
    ASSERT_TRUE(WaitDebug(L" IN: " + shown(rest)));
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L" IN: " + shown(head)), 1u);
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L" IN: " + shown(LOGIN)), 0u)
        << "the two pieces are two reads";
}

TEST_F(PortThreadTest, IdlePortSleepsUntilAFrameAStopOrSomethingDue) {
    settings.Write({{"PingIntervall", "3600"}});
    PortLineHooks hooks = MakeHooks(clock, events);
    hooks.MaxIdleWaitMs = 0;  // no looking at the clocks between due times
    StartThreadWith(std::move(hooks));
    // The first quiet pass starts the ping clock; the next ping is an hour off.
    ASSERT_TRUE(RunUntil([&] { return clock.ProcessReads.load() >= 2; }));
    const std::uint64_t before = clock.ProcessReads.load();
    machine.Settle(1s);
    EXPECT_EQ(clock.ProcessReads.load(), before) << "the idle thread woke with nothing due";

    // A frame ends the sleep.
    thread->SendFrame(IDENTIFICATION_REQUEST);
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    // A line ends it; the call is then remembered for 11 s of a clock that stands still.
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(WaitNotices(SERIAL_LOGINS_WAITING, 1));
    // And a stop ends it.
    const auto stopping = std::chrono::steady_clock::now();
    StopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the stop waited for the sleep to end";
}

TEST_F(PortThreadTest, PingsKeepTheirPeriodOnTheRealClock) {
    settings.Write({{"PingIntervall", "1"}});
    PrimaryEquipmentId = 7;
    PortLineHooks hooks;  // real clocks, and no looking at them between due times
    hooks.SendEvent = [this](const std::string& record, bool secondServer) { events.Add(record, secondServer); };
    StartThreadWith(std::move(hooks));
    ASSERT_TRUE(machine.WaitForLines(1));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(machine.WaitForLines(2));
    const auto second = std::chrono::steady_clock::now();
    EXPECT_EQ(machine.Lines()[1], PING);
    // More than a period apart (less a little for the two deliveries).
    EXPECT_GE(second - first, 900ms);
    EXPECT_TRUE(WaitEvent("No response from ttyUSB0"));
}

// ------------------------------------------------- identification replies

// The version a reply announces is the machine's, kept for its port.
TEST_F(PortThreadTest, IdentificationReplySetsTheMachinesProtocol) {
    const auto kept = [] { return KeptLineVersions::Of({"ttyUSB0", ""}).VersionOf("$01R"); };
    PrimaryEquipmentId = 7;
    StartThread();
    struct Row {
        char digit;
        int protocol;
    };
    for (const Row& row : {Row{'5', 3}, Row{'0', 0}, Row{'2', 2}, Row{'3', 3}, Row{'1', 1}}) {
        ASSERT_TRUE(machine.Send(IdentificationReply(row.digit)));
        ASSERT_TRUE(RunUntil([&] { return kept() == row.protocol; })) << row.digit;
    }
    EXPECT_TRUE(WaitDebug(L"Protocol:1"));
    // The event comes once, for the first reply above 0.
    EXPECT_EQ(events.Count("Used Protocol V.3"), 1u);
    EXPECT_EQ(events.Descriptions().size(), 3u) << "opened, set up, protocol";

    // A letter where the digit stands leaves the protocol as it was.
    ASSERT_TRUE(machine.Send("$01I00000A00\r"));
    ASSERT_TRUE(WaitLog("unreadable identification reply"));
    EXPECT_EQ(kept(), 1);
}

TEST_F(PortThreadTest, ReplyDigitZeroNeitherFiresNorDisarmsTheProtocolEvent) {
    PrimaryEquipmentId = 7;
    StartThread();
    ASSERT_TRUE(machine.Send(IdentificationReply('0')));
    ASSERT_TRUE(WaitDebug(L"Protocol:0"));
    ASSERT_TRUE(machine.Send(IdentificationReply('2')));
    ASSERT_TRUE(WaitEvent("Used Protocol V.2"));
}

// ---------------------------------------------------------- result frames

TEST_F(PortThreadTest, ResultFrameIsAcknowledgedAtOnceAndQueuedWithItsProtocol) {
    StartThread();
    ASSERT_TRUE(machine.Send(RESULT_2));
    ASSERT_TRUE(machine.WaitForLine(ACK_2));
    ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, 1));
    std::vector<MachineFrame> results = thread->TakeResultFrames();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, RESULT_2);
    EXPECT_EQ(results[0].protocol_version, 2);

    // The machine at 03 says it speaks protocol 3.
    ASSERT_TRUE(machine.Send("$03I00000300\r"));
    ASSERT_TRUE(machine.Send(RESULT_3));
    ASSERT_TRUE(machine.WaitForLine(ACK_3));
    ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, 2));
    results = thread->TakeResultFrames();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].protocol_version, 3) << "the version travels with the frame";
    EXPECT_TRUE(thread->TakeResultFrames().empty());
}

TEST_F(PortThreadTest, EqualResultFramesAreEachAcknowledgedAndQueued) {
    StartThread();
    ASSERT_TRUE(machine.Send(RESULT_2 + RESULT_2));
    ASSERT_TRUE(RunUntil([&] {
        machine.Gather();
        return machine.Count(ACK_2) == 2;
    }));
    ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, 2));
    EXPECT_EQ(thread->TakeResultFrames().size(), 2u);
}

TEST_F(PortThreadTest, ResultFrameTooShortIsNeitherAcknowledgedNorQueued) {
    StartThread();
    ASSERT_TRUE(machine.Send("$03R0A7856\r"));
    ASSERT_TRUE(WaitLog("too short to acknowledge"));
    machine.Settle();
    EXPECT_TRUE(machine.Lines().empty());
    EXPECT_EQ(Notices(SERIAL_RESULTS_WAITING), 0u);
    EXPECT_TRUE(thread->TakeResultFrames().empty());
}

TEST_F(PortThreadTest, EachMachineOnTheLineIsReadByTheProtocolOfItsOwnReply) {
    StartThread();
    // The machine at 04 speaks protocol 3, the one at 03 protocol 2.
    const std::string result4 = "$04R0A01000000785634121F00T00X0000\r";
    const std::string ack4 = "$04A0A01000000785634120019\r";
    ASSERT_TRUE(machine.Send("$03I00000200\r$04I00000300\r"));
    ASSERT_TRUE(machine.Send(RESULT_2));
    ASSERT_TRUE(machine.WaitForLine(ACK_2));
    ASSERT_TRUE(machine.Send(result4));
    ASSERT_TRUE(machine.WaitForLine(ack4));
    // The later reply at 04 changed nothing for 03, nor does one more.
    ASSERT_TRUE(machine.Send("$04I00000300\r" + RESULT_2));
    ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, 3));
    machine.Settle();
    EXPECT_EQ(machine.Count(ACK_2), 2u) << ::testing::PrintToString(machine.Lines());
    const std::vector<MachineFrame> results = thread->TakeResultFrames();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].protocol_version, 2);
    EXPECT_EQ(results[1].protocol_version, 3);
    EXPECT_EQ(results[2].protocol_version, 2);
}

TEST_F(PortThreadTest, APortOpenedAgainReadsItsMachinesAsTheyAnsweredBefore) {
    const std::string result4 = "$04R0A01000000785634121F00T00X0000\r";
    const std::string ack4 = "$04A0A01000000785634120019\r";
    StartThread();
    ASSERT_TRUE(machine.Send("$03I00000200\r$04I00000300\r"));
    ASSERT_TRUE(machine.Send(result4));
    ASSERT_TRUE(machine.WaitForLine(ack4));
    // The adapter drops out and comes back: before the machines answer the
    // new identification request, a result is read by what they said before.
    StopThread();
    machine.Clear();
    StartThread();
    ASSERT_TRUE(machine.Send(RESULT_2 + result4));
    ASSERT_TRUE(machine.WaitForLine(ack4));
    ASSERT_TRUE(machine.WaitForLine(ACK_2));
    // Another port's machines start from the start version (for a frame whose
    // layout fits both).
    const std::string either = result4.substr(0, 6);
    EXPECT_EQ(KeptLineVersions::Of({"ttyUSB0", ""}).VersionOf(either), 3);
    EXPECT_EQ(KeptLineVersions::Of({"ttyUSB1", ""}).VersionOf(either), 2);
}

// The versions kept for a port are found as its machines' links find the
// port: by its place in its USB socket whatever its name now, else by name,
// never as the other port of its interface.
TEST(KeptLineVersions, APortIsFoundByItsPlaceInItsSocketThenByName) {
    struct Row {
        const char* shows;
        PortIdentity kept;
        PortIdentity asked;
        int version;
    };
    const std::string port0 = UsbPortId("1-4:1.0", 0);
    const std::string port1 = UsbPortId("1-4:1.0", 1);
    const std::vector<Row> rows = {
        {"same place, same name", {"ttyUSB0", port0}, {"ttyUSB0", port0}, 3},
        {"same place, another name", {"ttyUSB0", port0}, {"ttyUSB1", port0}, 3},
        {"another socket, same name", {"ttyUSB0", port0}, {"ttyUSB0", UsbPortId("1-5:1.0", 0)}, 3},
        {"the other port of the interface, same name", {"ttyUSB0", port0}, {"ttyUSB0", port1}, 2},
        {"the other port of the interface", {"ttyUSB0", port0}, {"ttyUSB1", port1}, 2},
        {"not on USB, same name", {"ttyS0", ""}, {"ttyS0", ""}, 3},
        {"not on USB, another name", {"ttyS0", ""}, {"ttyS1", ""}, 2},
    };
    const std::string result = "$01R";
    for (const Row& row : rows) {
        KeptLineVersions::Forget();
        LineProtocolVersions versions;
        versions.Identified("$01I00000300\r", 3);
        KeptLineVersions::Keep(row.kept, versions);
        EXPECT_EQ(KeptLineVersions::Of(row.asked).VersionOf(result), row.version) << row.shows;
    }
    KeptLineVersions::Forget();
}

TEST_F(PortThreadTest, AResultIsAcknowledgedOnlyWhenItArrivedWhole) {
    StartThread();
    const std::string result = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
    const std::string ack = "$01A204D3C2B1A0066\r";
    // A pause longer than a read's silence splits the frame: the pieces are
    // joined and the whole frame acknowledged once.
    std::size_t announced = 0;
    for (const std::size_t cut : {std::size_t{2}, std::size_t{4}, std::size_t{20}, result.size() - 1}) {
        ASSERT_TRUE(machine.Send(result.substr(0, cut)));
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(machine.Send(result.substr(cut)));
        ASSERT_TRUE(RunUntil([&] {
            machine.Gather();
            return machine.Count(ack) == 1;
        })) << "cut at " << cut;
        ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, ++announced));
        const std::vector<MachineFrame> results = thread->TakeResultFrames();
        ASSERT_EQ(results.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(results[0].text, result);
        machine.Clear();
    }
    // A piece whose rest never comes is dropped unanswered; the machine sends
    // the frame again and that is acknowledged at once: the piece was its own.
    const std::string again = "$01R214D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
    const std::string againAck = "$01A214D3C2B1A0067\r";
    ASSERT_TRUE(machine.Send(again.substr(0, 30)));
    ASSERT_TRUE(WaitDebug(L" IN: " + Utf8ToWide(again.substr(0, 30))));
    clock.Advance(std::chrono::milliseconds(HeldLinePiece::JoinWindowMs + 1));
    ASSERT_TRUE(WaitLog("result frame without its end dropped, not acknowledged"))
        << ::testing::PrintToString(output.LogLines());
    ASSERT_TRUE(machine.Send(again));
    ASSERT_TRUE(machine.WaitForLine(againAck));
    ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, ++announced));
    EXPECT_EQ(thread->TakeResultFrames().size(), 1u);
    machine.Clear();
    // Another machine's piece dropped so: its rest may still come for a
    // window, and a line whose tail could be that rest is not acknowledged.
    const std::string next = "$01R224D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
    const std::string nextAck = "$01A224D3C2B1A0064\r";
    const std::string anothers = "$02R208B7A6F5E01T0208001233007";
    ASSERT_TRUE(machine.Send(anothers));
    ASSERT_TRUE(WaitDebug(L" IN: " + Utf8ToWide(anothers)));
    clock.Advance(std::chrono::milliseconds(HeldLinePiece::JoinWindowMs + 1));
    ASSERT_TRUE(WaitLog("(the machine sends it again): $02R20********01T0208001233007"));
    ASSERT_TRUE(machine.Send(next));
    machine.Settle();
    EXPECT_EQ(machine.Count(nextAck), 0u) << ::testing::PrintToString(machine.Lines());
    clock.Advance(std::chrono::milliseconds(HeldLinePiece::JoinWindowMs + 1));
    ASSERT_TRUE(WaitLog("its data could be the rest of a frame dropped just before it"));
    // A frame that ends but holds less than its counts announce.
    ASSERT_TRUE(machine.Send("$01R224D3C2B1A01T02080012330078X03001E78325A003C7A345800\r"));
    ASSERT_TRUE(WaitLog("result frame not whole"));
    machine.Settle();
    EXPECT_TRUE(machine.Lines().empty()) << ::testing::PrintToString(machine.Lines());
    EXPECT_TRUE(thread->TakeResultFrames().empty());
    ASSERT_TRUE(machine.Send(next));
    ASSERT_TRUE(machine.WaitForLine(nextAck));
    ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, ++announced));
    EXPECT_EQ(thread->TakeResultFrames().size(), 1u);
}

// A frame the thread refuses, drops or cannot write is named in its warning,
// with its card masked as everywhere in the journal: a data box's collisions
// refuse frames every day, and the frame holds the card's characters.
TEST_F(PortThreadTest, AFrameInAWarningShowsNoCard) {
    struct Case {
        const char* what;
        std::function<void()> cause;
        const char* warning;
    };
    // A piece the thread has read and holds for its rest.
    const auto held = [this](const std::string& piece) {
        ASSERT_TRUE(machine.Send(piece));
        ASSERT_TRUE(WaitDebug(L" IN: " + Utf8ToWide(piece)));
    };
    const auto leftWithoutRest = [&](const std::string& piece) {
        held(piece);
        clock.Advance(std::chrono::milliseconds(HeldLinePiece::JoinWindowMs + 1));
    };
    const Case cases[] = {
        {"a result frame not whole",
         [this] { ASSERT_TRUE(machine.Send("$01R214D3C2B1A01T02080012330078X03001E78325A003C7A345800\r")); },
         "result frame not whole"},
        {"a result frame cut in its card", [this] { ASSERT_TRUE(machine.Send("$01R214D3C2B\r")); }, "too short to acknowledge"},
        {"a login reply that cannot be written",
         [this] {
             pty.StopPortOutput();
             thread->SendFrame("$01P204D3C2B1A004B00\r");
         },
         "frame not written"},
        {"a login reply dropped from a full send queue",
         [this] {
             pty.StopPortOutput();
             for (std::size_t i = 0; i <= SerialCommThread::MaxQueuedFrames + 1; ++i) {
                 thread->SendFrame("$01P204D3C2B1A004B00\r");
             }
         },
         "send queue full"},
        // Each piece its own first field: an earlier line's debug line never
        // stands for its read.
        {"a result piece left without its rest", [&] { leftWithoutRest("$01R224D3C2B1A01T0208"); },
         "result frame without its end dropped, not acknowledged (the machine sends it again): $01R22********01T0208"},
        // Another address: the port keeps the versions its machines announced.
        {"a protocol-3 result piece left without its rest",
         [&] {
             ASSERT_TRUE(machine.Send("$05I00000300\r"));
             leftWithoutRest("$05R21000000004D3C2B1A1F00T0208");
         },
         "(the machine sends it again): $05R2100**************1F00T0208"},
        {"a result piece cut off by a new frame",
         [this] { ASSERT_TRUE(machine.Send("$01R234D3C2B1A01T0208" + PING)); },
         "a new frame began after it): $01R23********01T0208"},
        {"a result piece whose rest breaks its layout",
         [&] {
             held("$01R244D3C2B1A01T0208");
             ASSERT_TRUE(machine.Send("Z\r"));
         },
         // Its layout broken, its protocol unknown: both heads' card places masked.
         "): $01R24****************"},
        {"a login piece cut off by a new frame", [this] { ASSERT_TRUE(machine.Send("$01L204D3C2B1A" + PING)); },
         "line without its end dropped; a new frame began after it: $01L20********"},
        // Where the card stands in a piece without its head cannot be told.
        {"a piece without its head", [this] { ASSERT_TRUE(machine.Send("4D3C2B1A01T0208" + PING)); },
         "line without its end dropped; a new frame began after it: 15 bytes without a frame's head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartThread();
        c.cause();
        ASSERT_TRUE(WaitLog(c.warning)) << ::testing::PrintToString(output.LogLines());
        pty.ResumePortOutput();
        for (const std::string& line : output.LogLines()) {
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            EXPECT_EQ(lower.find("4d3c2b1a"), std::string::npos) << line;
            EXPECT_EQ(lower.find("4d3c2b"), std::string::npos) << line;
        }
        StopThread();
        machine.Clear();
    }
}

// ---------------------------------------------------------- login frames

TEST_F(PortThreadTest, LoginFrameIsHandedOverWithItsProtocol) {
    StartThread();
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(WaitNotices(SERIAL_LOGINS_WAITING, 1));
    const std::vector<MachineFrame> logins = thread->TakeWaitingLogins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].text, LOGIN);
    EXPECT_EQ(logins[0].protocol_version, 2);
    EXPECT_TRUE(WaitDebug(L"Call Accepted. List empty."));
    EXPECT_EQ(output.DebugLines(LineDebugTarget::CallsWaiting), (std::vector<std::wstring>{L"1", L"0"}));
}

TEST_F(PortThreadTest, RepeatedCallIsFilteredByTheFourAndTenSecondMemory) {
    StartThread();
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(WaitNotices(SERIAL_LOGINS_WAITING, 1));
    thread->TakeWaitingLogins();

    // Seen again every 2 s: a repeat each time, and each sighting renews it.
    for (int i = 1; i <= 3; ++i) {
        clock.Advance(2s);
        ASSERT_TRUE(machine.Send(LOGIN));
        ASSERT_TRUE(WaitDebug(L"Call is there but in time limits, not Accepted", i));
    }
    EXPECT_EQ(Notices(SERIAL_LOGINS_WAITING), 1u);

    // After a pause of 5 s it is a new login.
    clock.Advance(5s);
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(WaitDebug(L"Call Accepted. Over time limit."));
    ASSERT_TRUE(WaitNotices(SERIAL_LOGINS_WAITING, 2));

    // Sent again after 5 s while the earlier one still waits: accepted by the
    // memory, but not queued twice.
    clock.Advance(5s);
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(WaitDebug(L"Call Accepted. Over time limit.", 2));
    EXPECT_EQ(thread->TakeWaitingLogins().size(), 1u);
    EXPECT_EQ(Notices(SERIAL_LOGINS_WAITING), 2u);

    // Long after its last sighting it is a new login again.
    clock.Advance(11s);
    ASSERT_TRUE(machine.Send(LOGIN));
    EXPECT_TRUE(WaitNotices(SERIAL_LOGINS_WAITING, 3));
}

TEST_F(PortThreadTest, SameCardAtTwoMachinesIsTwoLogins) {
    StartThread();
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(machine.Send(LOGIN_MACHINE_2));
    ASSERT_TRUE(RunUntil([&] { return output.DebugCount(LineDebugTarget::SerialMemo, L"Call Accepted.") == 2; }));
    const std::vector<MachineFrame> logins = thread->TakeWaitingLogins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].text, LOGIN);
    EXPECT_EQ(logins[1].text, LOGIN_MACHINE_2);
}

TEST_F(PortThreadTest, SplitAndBackToBackFramesAreReadWhole) {
    StartThread();
    // One frame in three pieces.
    ASSERT_TRUE(machine.Send("$01L204"));
    ASSERT_TRUE(machine.Send("D3C2B1A1F"));
    ASSERT_TRUE(machine.Send("0000\r"));
    // Two frames in one write, then a result frame.
    ASSERT_TRUE(machine.Send("$05L2011223344180000\r$06L205566778816000\r" + RESULT_2));
    ASSERT_TRUE(machine.WaitForLine(ACK_2));
    ASSERT_TRUE(RunUntil([&] { return output.DebugCount(LineDebugTarget::SerialMemo, L"Call Accepted.") == 3; }));
    const std::vector<MachineFrame> logins = thread->TakeWaitingLogins();
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[0].text, LOGIN);
    EXPECT_EQ(logins[1].text, "$05L2011223344180000\r");
    EXPECT_EQ(logins[2].text, "$06L205566778816000\r");
}

TEST_F(PortThreadTest, GarbageAndUnknownLettersReachNobody) {
    StartThread();
    const std::string noise = std::string("\x01\xff\x80garbage\r", 11) + "\r" + "ab\r" + "$01\r";
    const std::string unknownLetter = "$01Z204D3C2B1A1F0000\r";
    const std::string lowerCaseLetter = "$01l204D3C2B1A1F0000\r";
    ASSERT_TRUE(machine.Send(noise + unknownLetter + lowerCaseLetter));
    // A long run without CR is cut into pieces, never kept whole.
    ASSERT_TRUE(machine.Send(std::string(SerialConnection::MaxLineLength + 500, 'x') + "\r"));
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(WaitNotices(SERIAL_LOGINS_WAITING, 1));
    const std::vector<MachineFrame> logins = thread->TakeWaitingLogins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].text, LOGIN);
    machine.Settle();
    EXPECT_TRUE(machine.Lines().empty()) << "nothing was answered";
    EXPECT_EQ(Notices(SERIAL_RESULTS_WAITING), 0u);
    for (const std::wstring& line : output.DebugLines(LineDebugTarget::SerialMemo)) {
        EXPECT_LE(line.size(), SerialConnection::MaxLineLength + 64) << "the line is capped";
    }
}

// ------------------------------------------------------------------ pings

TEST_F(PortThreadTest, PingScheduleAndNoResponseRule) {
    settings.Write({{"PingIntervall", "1"}});
    PrimaryEquipmentId = 7;
    StartThread();
    ASSERT_EQ(thread->PingIntervall(), 1);

    // Running longer than the period already: the first quiet pass pings.
    ASSERT_TRUE(machine.WaitForLine(PING));
    machine.Settle(200ms);
    EXPECT_EQ(machine.Lines().size(), 1u) << "the clock stands still: no second ping";

    // No answer to it: the next ping is preceded by the no-response report,
    // a record of this installation's equipment as every other event.
    clock.Advance(1500ms);
    ASSERT_TRUE(machine.WaitForLines(2));
    EXPECT_EQ(machine.Lines()[1], PING) << "the ping goes out with 00, not its checksum";
    ASSERT_TRUE(WaitEvent("No response from ttyUSB0"));
    const std::string record = events.RecordOf("No response from ttyUSB0");
    EXPECT_NE(record.find("\"equipment\":7"), std::string::npos) << record;
    EXPECT_NE(record.find("\"event_type\":2,\"event_level\":4"), std::string::npos) << record;
    EXPECT_TRUE(WaitDebug(L" No response from: ttyUSB0"));

    // The box answers: the next ping comes without a report.
    ASSERT_TRUE(machine.Send(IdentificationReply('2')));
    ASSERT_TRUE(WaitDebug(L"Protocol:2"));
    clock.Advance(1500ms);
    ASSERT_TRUE(machine.WaitForLines(3));
    machine.Settle(200ms);
    EXPECT_EQ(events.Count("No response from ttyUSB0"), 1u);
}

// Without a known equipment id no record names an equipment the server
// keeps: the no-response report is left out as every other event, and the
// desktop line still says it.
TEST_F(PortThreadTest, NoResponseWithoutAnEquipmentIdMakesNoEvent) {
    settings.Write({{"PingIntervall", "1"}});
    StartThread();
    ASSERT_TRUE(machine.WaitForLine(PING));
    clock.Advance(1500ms);
    ASSERT_TRUE(machine.WaitForLines(2));
    EXPECT_TRUE(WaitDebug(L" No response from: ttyUSB0"));
    machine.Settle(200ms);
    EXPECT_EQ(events.Count("No response from ttyUSB0"), 0u);
}

TEST_F(PortThreadTest, PingsWaitWhileCallsAreRemembered) {
    settings.Write({{"PingIntervall", "1"}});
    PrimaryEquipmentId = 7;
    StartThread();
    ASSERT_TRUE(machine.WaitForLine(PING));
    // A frame of an unknown letter is remembered too, and holds pings back.
    ASSERT_TRUE(machine.Send("$01Z204D3C2B1A1F0000\r"));
    ASSERT_TRUE(WaitDebug(L"Call Accepted. List empty."));
    clock.ProcessMs += 5000;
    machine.Settle();
    EXPECT_EQ(machine.Lines().size(), 1u) << "no ping while a call is remembered";

    // Forgotten: the first quiet pass pings at once, reporting no response first.
    clock.WallMs += 11'000;
    ASSERT_TRUE(machine.WaitForLines(2));
    EXPECT_TRUE(WaitEvent("No response from ttyUSB0"));
}

TEST_F(PortThreadTest, NoPingWithoutAPeriod) {
    StartThread();
    machine.Settle();
    EXPECT_TRUE(machine.Lines().empty());
    EXPECT_EQ(clock.ProcessReads.load(), 0u);
}

// ------------------------------------------------------- opening the port

TEST_F(PortThreadTest, OpeningAHealthyPortReportsOpenAndSetUp) {
    PrimaryEquipmentId = 7;
    StartThread();
    EXPECT_EQ(events.Descriptions(),
              (std::vector<std::string>{"Opened port ttyUSB0", "Port setup succesfull ttyUSB0"}));
    const std::string record = events.Records()[0];
    EXPECT_NE(record.find("\"event_type\":2,\"event_level\":4,\"description\":\"Opened port ttyUSB0\","
                          "\"equipment\":7}"),
              std::string::npos)
        << record;
    EXPECT_EQ(thread->PortBaud(), 38400);
    EXPECT_EQ(thread->PortDataBits(), 8);
    EXPECT_EQ(thread->PortStopBits(), 1);
}

TEST_F(PortThreadTest, NoOpeningEventsWithoutAnEquipmentId) {
    StartThread();
    EXPECT_TRUE(events.Records().empty());
    EXPECT_EQ(output.DebugLines(LineDebugTarget::SerialMemo),
              (std::vector<std::wstring>{L"Trying to use Port:ttyUSB0", L"Using Baudrate:38400",
                                         L"Using Databits:8", L"Using Stopbits:1"}));
}

TEST_F(PortThreadTest, PortHeldElsewhereIsReportedBlocked) {
    PrimaryEquipmentId = 7;
    SerialConnection other;
    int error = 0;
    ASSERT_TRUE(other.Open(L"ttyUSB0", error));
    StartThread();
    EXPECT_EQ(events.Descriptions(),
              (std::vector<std::string>{"Error Opening port ttyUSB0.Device is blocked!", "Error setup port ttyUSB0"}));
}

// The owners try a held port again and again, each time with a new port
// thread: the server hears of it once per spell, the log of every try.
class HeldPortSpellTest : public PortThreadTest {
protected:
    void TryOnce() {
        StartThread();
        StopThread();
    }
    bool Hold() {
        holder.emplace();
        int error = 0;
        return holder->Open(L"ttyUSB0", error);
    }
    std::size_t LogCount(const std::string& text) const {
        std::size_t count = 0;
        for (const std::string& line : output.LogLines()) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    const std::string BLOCKED = "Error Opening port ttyUSB0.Device is blocked!";
    const std::string SETUP_FAILED = "Error setup port ttyUSB0";
    const std::string MISSING = "Error Opening port ttyUSB0.Error: 2";
    const std::string OPENED = "Opened port ttyUSB0";
    const std::string HELD_LOG = "Port ttyUSB0 is held by another program";
    std::optional<SerialConnection> holder;  // the other program
};

TEST_F(HeldPortSpellTest, AHeldPortIsReportedOnceUntilItOpensAndOnceMoreWhenHeldAgain) {
    PrimaryEquipmentId = 7;
    TryOnce();
    ASSERT_EQ(events.Count(OPENED), 1u);

    ASSERT_TRUE(Hold());
    for (int i = 0; i < 4; ++i) {
        TryOnce();
    }
    EXPECT_EQ(events.Count(BLOCKED), 1u);
    EXPECT_EQ(events.Count(SETUP_FAILED), 1u);
    EXPECT_EQ(LogCount(HELD_LOG), 4u);

    holder.reset();
    TryOnce();
    EXPECT_EQ(events.Count(OPENED), 2u);

    ASSERT_TRUE(Hold());
    TryOnce();
    TryOnce();
    EXPECT_EQ(events.Count(BLOCKED), 2u);
    EXPECT_EQ(events.Count(SETUP_FAILED), 2u);
    EXPECT_EQ(LogCount(HELD_LOG), 6u);
}

TEST_F(HeldPortSpellTest, AnotherFailureEndsTheSpellAndAFailureNotReportedIsReportedLater) {
    TryOnce();  // opens: no spell from an earlier test
    ASSERT_TRUE(Hold());
    TryOnce();  // no equipment id yet: nothing could be reported
    EXPECT_EQ(events.Count(BLOCKED), 0u);
    PrimaryEquipmentId = 7;
    TryOnce();
    TryOnce();
    EXPECT_EQ(events.Count(BLOCKED), 1u);

    tree.RemoveDeviceFile("ttyUSB0");
    TryOnce();
    TryOnce();
    EXPECT_EQ(events.Count(MISSING), 1u);
    tree.AddDeviceFile("ttyUSB0", pty.SlavePath());
    TryOnce();
    EXPECT_EQ(events.Count(BLOCKED), 2u);
    EXPECT_EQ(events.Count(SETUP_FAILED), 3u);
}

TEST_F(PortThreadTest, MissingPortRunsIdleWithoutABusyLoop) {
    PrimaryEquipmentId = 7;
    settings.Write({{"PingIntervall", "3600"}});
    StartThread("ttyUSB9");
    EXPECT_EQ(events.Descriptions(),
              (std::vector<std::string>{"Error Opening port ttyUSB9.Error: 2", "Error setup port ttyUSB9"}));

    // Each quiet pass reads the process clock at most twice; without a port
    // the pass still waits for its wake-up or its next look at the clocks, so
    // a second holds a few passes.
    const std::uint64_t before = clock.ProcessReads.load();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(clock.ProcessReads.load() - before, 60u);

    // Frames handed to it are taken and fail without a report of success.
    thread->SendFrame(IDENTIFICATION_REQUEST);
    ASSERT_TRUE(WaitLog("frame not written"));
    EXPECT_EQ(Notices(SERIAL_FRAME_WRITTEN), 0u);
}

TEST_F(PortThreadTest, VanishedDeviceEndsReadingWithoutABusyLoop) {
    settings.Write({{"PingIntervall", "3600"}});
    StartThread();
    ASSERT_TRUE(RunUntil([&] { return clock.ProcessReads.load() > 0; }));
    pty.HangUp();
    ASSERT_TRUE(WaitLog("the device has gone"));
    const std::uint64_t before = clock.ProcessReads.load();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(clock.ProcessReads.load() - before, 60u);
    // And the stop comes back.
    StopThread();
}

TEST_F(PortThreadTest, PortSettingsComeFromTheSettingsFile) {
    settings.Write({{"baud", "19200"}, {"databits", "7"}, {"stopbits", "2"}, {"PingIntervall", "30"}});
    StartThread();
    EXPECT_EQ(thread->PortBaud(), 19200);
    EXPECT_EQ(thread->PortDataBits(), 7);
    EXPECT_EQ(thread->PortStopBits(), 2);
    EXPECT_EQ(thread->PingIntervall(), 30);
    StopThread();

    settings.Write({{"baud", "fast"}});
    StartThread();
    EXPECT_EQ(thread->PortBaud(), 38400);
    EXPECT_EQ(thread->PingIntervall(), 0);
}

// ----------------------------------------------------------- data events

TEST_F(PortThreadTest, TrafficEventsWhileSendLogsIsSet) {
    SendLogs = true;
    PrimaryEquipmentId = 7;
    StartThread();
    thread->SendFrame(IDENTIFICATION_REQUEST);
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    ASSERT_TRUE(machine.Send(LOGIN));
    ASSERT_TRUE(machine.Send(RESULT_2));
    ASSERT_TRUE(machine.WaitForLine(ACK_2));
    EXPECT_TRUE(WaitEvent("Data out:" + IDENTIFICATION_ON_WIRE));
    EXPECT_TRUE(WaitEvent("Data in:" + LOGIN));
    EXPECT_TRUE(WaitEvent("Data in:" + RESULT_2));
    EXPECT_TRUE(WaitEvent("Data out:" + ACK_2));
}

TEST_F(PortThreadTest, StopWithFramesStillWaitingDropsThem) {
    StartThread();
    ASSERT_TRUE(machine.Send(LOGIN + RESULT_2));
    ASSERT_TRUE(machine.WaitForLine(ACK_2));
    ASSERT_TRUE(WaitNotices(SERIAL_RESULTS_WAITING, 1));
    StopThread();  // both lists still hold their frame
    SUCCEED();
}

}  // namespace
