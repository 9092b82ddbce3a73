// SerialConnection on real pseudo-terminals, opened by port name through a
// temporary device folder; the test plays the machine on the master side.
#include "engine/machine_link/Serialconnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/serial/LineWakeup.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/ForeignPortLock.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A generous ceiling for waits on bytes already sent, so a slow or loaded machine does not fail a
// test; the waits it bounds are expected to end well before it.
constexpr auto WAIT = 5s;      // for bytes that are on their way
constexpr auto QUIET = 100ms;  // to see that nothing more comes
// The read time-out of a silent line: 2 ms for the byte plus 100 ms.
constexpr auto READ_TIMEOUT = std::chrono::milliseconds(SerialConnection::ReadTotalTimeoutMultiplierMs +
                                                        SerialConnection::ReadTotalTimeoutConstantMs);

// Compared by value with what Open writes into its error argument; the tests below tell a missing
// port, a held port and a bad name apart by these three codes.
constexpr int ERROR_FILE_NOT_FOUND = 2;
constexpr int ERROR_ACCESS_DENIED = 5;
constexpr int ERROR_INVALID_NAME = 123;

// Each test gets a fresh fake device folder with one adapter, ttyUSB0, whose device is the
// pseudo-terminal's slave side, so opening by port name reaches the end the test plays as the
// machine.
class SerialconnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Done in SetUp so that every Open in a test looks its name up in this temporary tree and
        // not in the real device folder.
        tree.UseAsSystemTree();
        tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), machine.SlavePath());
    }

    // Opens ttyUSB0 and sets up the machine line's defaults.
    void OpenDefault() {
        int error = 0;
        // The error code is streamed into the failure message so a failed open shows why.
        ASSERT_TRUE(connection.Open(L"ttyUSB0", error)) << error;
        ASSERT_TRUE(connection.Setup(38400, 8, 1));
    }

    // The machine sends; returns once the bytes wait on the port's side, so
    // that a read with the line's short time-out finds them on a loaded machine.
    void Send(const std::string& bytes) {
        ASSERT_TRUE(machine.Send(bytes));
        ASSERT_TRUE(machine.WaitInputQueued(bytes.size(), WAIT));
    }

    // Members are destroyed in reverse order: the connection closes first, then the
    // pseudo-terminal, then the tree it was plugged into.
    FakeDeviceTree tree;
    PseudoTerminal machine;
    SerialConnection connection;
};

TEST_F(SerialconnectionTest, OpenSetupWriteRead) {
    EXPECT_FALSE(connection.IsOpen);
    OpenDefault();
    EXPECT_TRUE(connection.IsOpen);
    // The settings Setup applied are read back through the pseudo-terminal; the flag mask checks
    // one stop bit, no parity and no hardware flow control in a single comparison.
    const termios line = machine.PortSettings();
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B38400));
    EXPECT_EQ(line.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);

    ASSERT_TRUE(connection.Write("$01VB73\r"));
    EXPECT_EQ(machine.Receive(8, WAIT), "$01VB73\r");
    Send("$01I0000002\r");
    EXPECT_EQ(connection.ReadLine(), "$01I0000002\r");
    EXPECT_TRUE(connection.Write("")) << "an empty frame is written, all 0 bytes of it";
    EXPECT_FALSE(connection.DeviceGone());
}

TEST_F(SerialconnectionTest, StopBitsAndBaudOfSetup) {
    int error = 0;
    ASSERT_TRUE(connection.Open(L"ttyUSB0", error));
    struct Row {
        int baud, dataBits, stopBits;
        speed_t speed;
        bool twoStop;
        const char* shows;
    };
    // A pseudo-terminal always shows eight data bits; the data-bit rows show
    // that the low 8 bits are taken (264 is 8) and Setup accepts them.
    const Row rows[] = {
        {38400, 8, 1, B38400, false, "one stop bit"},   {9600, 8, 2, B9600, true, "two stop bits"},
        {19200, 8, 0, B19200, true, "0 means two"},     {57600, 7, 3, B57600, true, "3 means two"},
        {38400, 264, 1, B38400, false, "264 is 8 data bits"},
    };
    // Every row calls Setup again on the same open port, so the rows also show that Setup can
    // change a port that was already set up.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        ASSERT_TRUE(connection.Setup(row.baud, row.dataBits, row.stopBits));
        const termios line = machine.PortSettings();
        EXPECT_EQ(cfgetospeed(&line), row.speed);
        EXPECT_EQ((line.c_cflag & CSTOPB) != 0, row.twoStop);
    }
    // Nine bits fails while 264 passes: 264 is 256 + 8, so its low 8 bits are 8, but 9 keeps 9 in
    // its low bits.
    EXPECT_FALSE(connection.Setup(38400, 9, 1)) << "a size the line cannot take";
    EXPECT_FALSE(connection.Setup(0, 8, 1)) << "a speed that is no speed";
}

TEST_F(SerialconnectionTest, SecondOpenOfAHeldPortIsAccessDenied) {
    OpenDefault();
    SerialConnection second;
    int error = 0;
    EXPECT_FALSE(second.Open(L"ttyUSB0", error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(second.IsOpen);
    // A refused Open leaves the second connection inert: reading yields nothing and writing
    // reports failure.
    EXPECT_EQ(second.ReadLine(), "");
    EXPECT_FALSE(second.Write("$01VB73\r"));

    connection.Close();
    error = 0;
    EXPECT_TRUE(second.Open(L"ttyUSB0", error)) << "free once the first connection closed";
}

TEST_F(SerialconnectionTest, PortHeldByAnotherProgramIsAccessDenied) {
    // The slave device is held the way another program would hold it; Open gives the same
    // access-denied code as for a port held by a connection in this process.
    const ForeignPortLock other(machine.SlavePath());
    ASSERT_TRUE(other.Held());
    int error = 0;
    EXPECT_FALSE(connection.Open(L"ttyUSB0", error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

TEST_F(SerialconnectionTest, FailedOpensGiveTheirCodesAndHoldNothing) {
    struct Row {
        std::wstring name;
        int code;
        const char* shows;
    };
    // A plain unknown name gives file-not-found; an empty name or any name with a folder part,
    // going up or down, gives invalid-name.
    const Row rows[] = {
        {L"ttyUSB9", ERROR_FILE_NOT_FOUND, "no port of that name"},
        {L"../ttyUSB0", ERROR_INVALID_NAME, "a name leaving the device folder"},
        {L"sub/ttyUSB0", ERROR_INVALID_NAME, "a name with a folder"},
        {L"", ERROR_INVALID_NAME, "no name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        // A fresh connection for each row, so no row can inherit a port or a flag from the row
        // before.
        SerialConnection failed;
        int error = 0;
        EXPECT_FALSE(failed.Open(row.name, error));
        EXPECT_EQ(error, row.code);
        EXPECT_FALSE(failed.IsOpen);
        EXPECT_FALSE(failed.Setup(38400, 8, 1));
        EXPECT_FALSE(failed.Write("$01VB73\r"));
        EXPECT_EQ(failed.ReadLine(), "");
    }
}

// A failing Open on an already open connection does not keep the earlier port: it reads nothing
// afterwards and another connection can take ttyUSB0.
TEST_F(SerialconnectionTest, FailedOpenReleasesThePortHeldBefore) {
    OpenDefault();
    int error = 0;
    EXPECT_FALSE(connection.Open(L"ttyUSB9", error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(connection.ReadLine(), "") << "no port held";
    SerialConnection other;
    EXPECT_TRUE(other.Open(L"ttyUSB0", error)) << "the earlier port was released";
}

TEST_F(SerialconnectionTest, ReopenClosesTheEarlierPort) {
    PseudoTerminal second;
    // A second adapter of another kind under another name, so the same connection can move from
    // one port to the other.
    tree.Plug(FakeAdapter::Pl2303("ttyUSB1"), second.SlavePath());
    int error = 0;
    ASSERT_TRUE(connection.Open(L"ttyUSB0", error));
    ASSERT_TRUE(connection.Open(L"ttyUSB1", error));
    SerialConnection other;
    // Succeeds only because opening ttyUSB1 released ttyUSB0.
    EXPECT_TRUE(other.Open(L"ttyUSB0", error));
}

TEST_F(SerialconnectionTest, UnopenedAndClosedConnectionsDoNothing) {
    EXPECT_FALSE(connection.Setup(38400, 8, 1));
    EXPECT_FALSE(connection.Write("$01VB73\r"));
    EXPECT_EQ(connection.ReadLine(), "");
    connection.Close();

    OpenDefault();
    connection.Close();
    connection.Close();
    // After Close every operation fails even though IsOpen still reads true, so IsOpen alone does
    // not tell whether the port can be used.
    EXPECT_TRUE(connection.IsOpen) << "Close leaves the flag as it was";
    EXPECT_FALSE(connection.Setup(38400, 8, 1));
    EXPECT_FALSE(connection.Write("$01VB73\r"));
    EXPECT_EQ(connection.ReadLine(), "");
    // The failed Write after Close put nothing on the line.
    EXPECT_EQ(machine.ReceiveAll(QUIET), "");
}

TEST_F(SerialconnectionTest, DestroyingAnOpenConnectionClosesIt) {
    int error = 0;
    {
        SerialConnection temporary;
        ASSERT_TRUE(temporary.Open(L"ttyUSB0", error));
    }
    // This Open succeeds only because the destructor of the inner connection released the port.
    EXPECT_TRUE(connection.Open(L"ttyUSB0", error));
}

// Stale input waiting when the port is opened or set up: exactly six bytes
// are dropped, any other count is read as part of the next line.
TEST_F(SerialconnectionTest, PurgeDropsExactlySixWaitingBytes) {
    struct Row {
        std::string waiting;
        bool beforeOpen;  // else: before Setup
        std::string firstLine;
    };
    const Row rows[] = {
        {"ABCDEF", true, "$01I0000003\r"},
        {"ABCDE", true, "ABCDE$01I0000003\r"},
        {"ABCDEFG", true, "ABCDEFG$01I0000003\r"},
        {"ABCDEF", false, "$01I0000003\r"},
        {"ABCDEFG", false, "ABCDEFG$01I0000003\r"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.waiting + (row.beforeOpen ? " before Open" : " before Setup"));
        int error = 0;
        if (row.beforeOpen) {
            ASSERT_TRUE(machine.Send(row.waiting));
            ASSERT_TRUE(machine.WaitInputQueued(row.waiting.size(), WAIT));
            ASSERT_TRUE(connection.Open(L"ttyUSB0", error));
        } else {
            ASSERT_TRUE(connection.Open(L"ttyUSB0", error));
            ASSERT_TRUE(machine.Send(row.waiting));
            ASSERT_TRUE(machine.WaitInputQueued(row.waiting.size(), WAIT));
        }
        ASSERT_TRUE(connection.Setup(38400, 8, 1));
        ASSERT_TRUE(machine.Send("$01I0000003\r"));
        // The wait counts the whole expected first line, leftover bytes included, so the read
        // finds all of it queued at once and returns it as one line.
        ASSERT_TRUE(machine.WaitInputQueued(row.firstLine.size(), WAIT));
        EXPECT_EQ(connection.ReadLine(), row.firstLine);
        // Closing at the end of each row means the next row starts with no port held by this
        // connection.
        connection.Close();
    }
}

TEST_F(SerialconnectionTest, BackToBackFramesAreTwoLines) {
    OpenDefault();
    // Both frames arrive in one send; the read splits them at the first CR and keeps the second
    // frame for the next call.
    Send("$01L0A0D0C0B0A1F00\r$02L0B0D0C0B0A1600\r");
    EXPECT_EQ(connection.ReadLine(), "$01L0A0D0C0B0A1F00\r");
    EXPECT_EQ(connection.ReadLine(), "$02L0B0D0C0B0A1600\r");
}

TEST_F(SerialconnectionTest, FramePausedBeforeItsCrComesAsTwoReads) {
    OpenDefault();
    // Without a CR the first read ends at the line's read time-out and returns only what had
    // arrived; the rest becomes a line of its own.
    Send("$01L0A0D0C");
    EXPECT_EQ(connection.ReadLine(), "$01L0A0D0C") << "the part before the pause, without CR";
    Send("0B0A1F00\r");
    EXPECT_EQ(connection.ReadLine(), "0B0A1F00\r");
}

TEST_F(SerialconnectionTest, ReadOrWakeKeepsTheLinesPauseAndWaitsOnTheWakeWithoutAPort) {
    LineWakeup wake;
    // Without a port the wait is on the wake alone, bounded by its limit.
    auto start = Clock::now();
    // With no port, a limit of 50 ms returns an empty line after at least that long.
    EXPECT_EQ(connection.ReadLineOrWake(wake, 50), "");
    EXPECT_GE(Clock::now() - start, 50ms);
    wake.Signal();
    EXPECT_EQ(connection.ReadLineOrWake(wake, -1), "") << "a signalled wake ends an endless wait";
    wake.Clear();
    EXPECT_FALSE(connection.LineInProgress());

    // With a port, a line that has begun ends at its CR or its pause, not at
    // the idle limit.
    OpenDefault();
    Send("$01L0A0D0C");
    EXPECT_TRUE(connection.LineInProgress());
    start = Clock::now();
    // The idle limit is endless, yet the read returns once the begun line pauses, after at least
    // the 102 ms read time-out.
    EXPECT_EQ(connection.ReadLineOrWake(wake, -1), "$01L0A0D0C");
    EXPECT_GE(Clock::now() - start, READ_TIMEOUT);
    Send("0B0A1F00\r");
    // A limit of 0 still returns the whole line because its bytes are already waiting.
    EXPECT_EQ(connection.ReadLineOrWake(wake, 0), "0B0A1F00\r");
    EXPECT_FALSE(connection.LineInProgress());
}

TEST_F(SerialconnectionTest, SilentLineReturnsNothingAfterTheReadTimeout) {
    OpenDefault();
    const auto start = Clock::now();
    EXPECT_EQ(connection.ReadLine(), "");
    EXPECT_GE(Clock::now() - start, READ_TIMEOUT);
}

TEST_F(SerialconnectionTest, LongLineWithoutCrIsCapped) {
    OpenDefault();
    // 100 bytes more than the cap and no CR: the first read returns exactly MaxLineLength bytes,
    // and the 100 left over end up in later reads.
    const std::string noise(SerialConnection::MaxLineLength + 100, 'x');
    ASSERT_TRUE(machine.Send(noise));
    EXPECT_EQ(connection.ReadLine(), std::string(SerialConnection::MaxLineLength, 'x'));
    ASSERT_TRUE(machine.Send("\r"));
    // The rest may already sit in the connection, so gather it up to the CR.
    std::string rest;
    // Loops until the gathered text ends in CR or WAIT runs out, since the rest may come in
    // several reads, each ended by a pause.
    for (const auto end = Clock::now() + WAIT; Clock::now() < end && (rest.empty() || rest.back() != '\r');) {
        rest += connection.ReadLine();
    }
    EXPECT_EQ(rest, std::string(100, 'x') + "\r");
}

TEST_F(SerialconnectionTest, LargestResultFrameIsReadWhole) {
    OpenDefault();
    // Head, 255 result items and 255 data points, checksum and CR.
    const std::string frame = "$01R0A0D0C0B0A1F00T" + std::string(2 + 255 * 6, '1') + "X" +
                              std::string(2 + 255 * 10, '2') + "00\r";
    ASSERT_TRUE(machine.Send(frame));
    EXPECT_EQ(connection.ReadLine(), frame);
}

TEST_F(SerialconnectionTest, VanishedDeviceEndsReadingWithoutABusyLoop) {
    OpenDefault();
    ASSERT_TRUE(machine.Send("$01L0A"));
    // The six bytes are queued before the hang-up, yet the read after it returns nothing, not the
    // partial frame.
    ASSERT_TRUE(machine.WaitInputQueued(6, WAIT));
    machine.HangUp();
    EXPECT_EQ(connection.ReadLine(), "");
    EXPECT_TRUE(connection.DeviceGone());
    EXPECT_FALSE(connection.Write("$01A0A0D0C0B0A001F\r")) << "a write to a vanished device is not reported written";

    // Each further read waits like a silent line instead of returning at once.
    constexpr int reads = 3;
    const auto start = Clock::now();
    for (int i = 0; i < reads; ++i) {
        EXPECT_EQ(connection.ReadLine(), "");
    }
    // Three reads must take at least three read time-outs, about 306 ms; a read that returned at
    // once would let a read loop spin.
    EXPECT_GE(Clock::now() - start, READ_TIMEOUT * reads);
    connection.Close();
    // Close clears the gone flag, so a later Open starts without it.
    EXPECT_FALSE(connection.DeviceGone());
}

TEST_F(SerialconnectionTest, WriteThatCannotFinishIsAFailure) {
    OpenDefault();
    machine.StopPortOutput();  // the line is held: nothing can go out
    // The write must fail rather than block while output is held; after output resumes nothing of
    // that frame reaches the machine, and the next write goes through.
    EXPECT_FALSE(connection.Write("$01P0A..........00\r"));
    machine.ResumePortOutput();
    EXPECT_EQ(machine.ReceiveAll(QUIET), "");
    ASSERT_TRUE(connection.Write("$01VB73\r"));
    EXPECT_EQ(machine.Receive(8, WAIT), "$01VB73\r");
}

}  // namespace
