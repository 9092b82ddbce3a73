// SerialPort through real pseudo-terminals: the test plays the device on the
// master side.
#include "platform/serial/SerialPort.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/serial/LineWakeup.h"
#include "tests/support/serial/ForeignPortLock.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous waits: long enough that a loaded machine never cuts a line short.
constexpr auto LONG_WAIT = 2000ms;
// A wait that is expected to run out: used where the line stays silent or where a read must take
// its full time.
constexpr auto SHORT_WAIT = 50ms;
// A cap of 0, used only for the read on an unconfigured port, where no byte comes.
constexpr std::size_t NO_CAP = 0;
// Far above any line sent here, so those reads end at a CR or at silence, not at this cap.
constexpr std::size_t LINE_CAP = 4096;

// Each test gets its own pseudo-terminal: the port opens the slave side and sets 38400 baud, 8
// data bits and 1 stop bit, while the test acts as the device through the master side of `line`.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(line.SlavePath().empty());
        int error = 0;
        // The error code is shown when the open fails.
        ASSERT_TRUE(port.Open(line.SlavePath(), error)) << error;
        ASSERT_TRUE(port.Configure(38400, 8, 1));
    }

    // Declared before port, so the pseudo-terminal is built first and destroyed last, and it
    // outlives the port that has it open.
    PseudoTerminal line;
    SerialPort port;
};

TEST_F(SerialPortTest, ConfigureSetsRawLineWithoutFlowControl) {
    const termios t = line.PortSettings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No two stop bits, no parity and no hardware flow control.
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    // CLOCAL ignores the modem lines; CREAD turns the receiver on.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // No CR/LF translation, no XON/XOFF and no stripping of the eighth bit, so every byte arrives
    // as sent.
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // Non-canonical input with no echo and no signal characters: bytes reach the port at once and
    // are never turned into signals.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

TEST_F(SerialPortTest, ConfigureTable) {
    // A pseudo-terminal always keeps eight data bits, so the character size
    // shows only in Configure's answer; speed and stop bits stay as set.
    struct Row {
        int baud, dataBits, stopBits;
        speed_t speed;
        bool twoStop;
        const char* shows;
    };
    // Rows two and four show that stop-bit values 0 and 3 both set CSTOPB: only 1 gives one stop
    // bit.
    const Row rows[] = {
        {9600, 7, 2, B9600, true, "seven bits, two stop bits"},
        {19200, 8, 0, B19200, true, "stop bits other than 1 mean two"},
        {115200, 5, 1, B115200, false, "five bits, one stop bit"},
        {57600, 6, 3, B57600, true, "three stop bits mean two"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        ASSERT_TRUE(port.Configure(row.baud, row.dataBits, row.stopBits));
        const termios t = line.PortSettings();
        EXPECT_EQ(cfgetospeed(&t), row.speed);
        // Only CSTOPB is compared, because the pseudo-terminal does not keep the character size.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.twoStop);
    }
}

TEST_F(SerialPortTest, RefusedSettingsLeaveTheLineAsItWas) {
    ASSERT_TRUE(port.Configure(9600, 7, 2));
    // Speed 0 and data sizes 9 and 4 are refused, and the checks below find the earlier 9600 baud
    // and two stop bits still in place.
    EXPECT_FALSE(port.Configure(0, 8, 1)) << "no such speed";
    EXPECT_FALSE(port.Configure(38400, 9, 1)) << "no such character size";
    EXPECT_FALSE(port.Configure(38400, 4, 1));
    const termios t = line.PortSettings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

TEST_F(SerialPortTest, BytesPassUntranslatedBothWays) {
    // CR and LF are data on the machine line; nothing may turn one into the other.
    const std::string frame("$01\n\x01\x7f\xff\r", 8);
    ASSERT_TRUE(line.Send(frame));
    const auto read = port.ReadLine(LONG_WAIT, LINE_CAP);
    EXPECT_EQ(read.End, SerialReadEnd::Line);
    EXPECT_EQ(read.Text, frame);

    ASSERT_TRUE(port.Write("A\nB\r\n", LONG_WAIT));
    // Exactly 5 bytes come out unchanged, with no CR added before an LF.
    EXPECT_EQ(line.Receive(5, LONG_WAIT), "A\nB\r\n");
}

TEST_F(SerialPortTest, SilentLineEndsReadWithNothing) {
    const auto start = Clock::now();
    const auto read = port.ReadLine(SHORT_WAIT, LINE_CAP);
    EXPECT_EQ(read.End, SerialReadEnd::Silence);
    EXPECT_EQ(read.Text, "");
    // Silence is reported only after the full time-out has passed.
    EXPECT_GE(Clock::now() - start, SHORT_WAIT) << "the read waited its time-out";
}

TEST_F(SerialPortTest, BackToBackLinesComeOneAtATime) {
    // Three lines sent at once, the last one without a CR.
    ASSERT_TRUE(line.Send("$01L0A\r$02L0B\r$03"));
    EXPECT_EQ(port.ReadLine(LONG_WAIT, LINE_CAP).Text, "$01L0A\r");
    EXPECT_EQ(port.ReadLine(LONG_WAIT, LINE_CAP).Text, "$02L0B\r");
    ASSERT_TRUE(line.Send("R0C\r"));
    const auto third = port.ReadLine(LONG_WAIT, LINE_CAP);
    // The "$03" left over from the earlier reads is joined to the bytes sent later.
    EXPECT_EQ(third.Text, "$03R0C\r") << "the bytes after a CR wait for the next read";
    EXPECT_EQ(third.End, SerialReadEnd::Line);
}

// A line is dated by its bytes: the first by when it reached this side (here
// with the line before it, ahead of the read), the last by the byte itself.
TEST_F(SerialPortTest, ALineIsDatedByWhenItsFirstAndLastBytesCame) {
    ASSERT_TRUE(line.Send("$01L0A\r$02"));
    // All 10 bytes are queued, including "$02", before the first read starts.
    ASSERT_TRUE(line.WaitInputQueued(10, LONG_WAIT));
    const auto first = port.ReadLine(LONG_WAIT, LINE_CAP);
    ASSERT_EQ(first.Text, "$01L0A\r");
    EXPECT_LE(first.FirstByteAt, first.LastByteAt);
    // The moment between the two sends: "$02" came before it and the final CR after it.
    const auto beforeRest = Clock::now();
    ASSERT_TRUE(line.Send("L0B\r"));
    const auto second = port.ReadLine(LONG_WAIT, LINE_CAP);
    ASSERT_EQ(second.Text, "$02L0B\r");
    EXPECT_LT(second.FirstByteAt, beforeRest) << "its \"$02\" came with the line before";
    EXPECT_GE(second.LastByteAt, beforeRest) << "its CR came after";
}

TEST_F(SerialPortTest, LineSplitByAPauseComesAsTwoReads) {
    ASSERT_TRUE(line.Send("$01L0A12"));
    ASSERT_TRUE(line.WaitInputQueued(8, LONG_WAIT));
    // With no CR, 200 ms of silence ends the read, and it returns the 8 bytes it has.
    const auto first = port.ReadLine(SHORT_WAIT * 4, LINE_CAP);
    EXPECT_EQ(first.End, SerialReadEnd::Silence);
    EXPECT_EQ(first.Text, "$01L0A12");
    ASSERT_TRUE(line.Send("34\r"));
    // The part already returned is not kept for later, so this read holds only the new bytes.
    EXPECT_EQ(port.ReadLine(LONG_WAIT, LINE_CAP).Text, "34\r");
}

TEST_F(SerialPortTest, LineSentInPiecesWithinTheWaitIsOneLine) {
    // Pieces 5 ms apart, far inside the 2 s silence wait, so the read joins them into one line.
    auto machine = std::async(std::launch::async, [this] {
        for (const char* piece : {"$01", "L0A", "1234", "\r"}) {
            line.Send(piece);
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_EQ(port.ReadLine(LONG_WAIT, LINE_CAP).Text, "$01L0A1234\r");
    machine.get();
}

TEST_F(SerialPortTest, LongLineWithoutCrIsCut) {
    const std::string noise(100, 'x');
    ASSERT_TRUE(line.Send(noise));
    const auto first = port.ReadLine(LONG_WAIT, 40);
    EXPECT_EQ(first.End, SerialReadEnd::Capped);
    EXPECT_EQ(first.Text, std::string(40, 'x'));
    // 100 bytes with a cap of 40: two reads of 40, then the last 20 once the CR comes.
    EXPECT_EQ(port.ReadLine(LONG_WAIT, 40).Text, std::string(40, 'x'));
    ASSERT_TRUE(line.Send("\r"));
    const auto rest = port.ReadLine(LONG_WAIT, 40);
    EXPECT_EQ(rest.Text, std::string(20, 'x') + "\r");
    EXPECT_EQ(rest.End, SerialReadEnd::Line);
}

TEST_F(SerialPortTest, CrExactlyAtTheCapIsAWholeLine) {
    ASSERT_TRUE(line.Send(std::string(39, 'y') + "\r"));
    const auto read = port.ReadLine(LONG_WAIT, 40);
    // 39 bytes and a CR make 40, equal to the cap: the read ends as a whole Line, not Capped.
    EXPECT_EQ(read.End, SerialReadEnd::Line);
    EXPECT_EQ(read.Text.size(), 40u);
}

TEST_F(SerialPortTest, InputWaitingAndDiscard) {
    ASSERT_TRUE(line.Send("ABCDEF"));
    ASSERT_TRUE(line.WaitInputQueued(6, LONG_WAIT));
    EXPECT_EQ(port.InputWaiting(), 6u);
    // Drops "ABCD" and leaves "EF", so 6 - 4 = 2.
    port.DiscardInput(4);
    EXPECT_EQ(port.InputWaiting(), 2u);
    ASSERT_TRUE(line.Send("\r"));
    EXPECT_EQ(port.ReadLine(LONG_WAIT, LINE_CAP).Text, "EF\r");
}

TEST_F(SerialPortTest, EmptyWriteSucceeds) { EXPECT_TRUE(port.Write("", LONG_WAIT)); }

TEST_F(SerialPortTest, WriteThatCannotFinishGivesUpAndReportsFailure) {
    line.StopPortOutput();
    // With the port's output held, the write cannot finish in 200 ms and reports failure.
    EXPECT_FALSE(port.Write("$01VB73\r", 200ms));
    EXPECT_FALSE(port.DeviceGone()) << "a held line is not a vanished device";
    line.ResumePortOutput();
    // After the line is resumed nothing arrives, so the failed write left no bytes queued.
    EXPECT_EQ(line.ReceiveAll(SHORT_WAIT), "") << "nothing of the failed write went out";
    ASSERT_TRUE(port.Write("$01VB73\r", LONG_WAIT));
    EXPECT_EQ(line.Receive(8, LONG_WAIT), "$01VB73\r");
}

TEST_F(SerialPortTest, WriteIntoAFullLineGivesUp) {
    // The master never reads: the kernel's buffers fill and the write stalls.
    const std::string flood(4 * 1024 * 1024, 'z');
    // The master never reads, so the 4 MiB cannot all fit in the kernel's buffers and the write
    // gives up after 300 ms.
    EXPECT_FALSE(port.Write(flood, 300ms));
}

TEST_F(SerialPortTest, HangUpEndsReadingAndLaterReadsWait) {
    ASSERT_TRUE(line.Send("$01L0A"));  // a line broken off by the hang-up
    // The part is queued before the hang-up, so the read sees both.
    ASSERT_TRUE(line.WaitInputQueued(6, LONG_WAIT));
    line.HangUp();
    const auto read = port.ReadLine(LONG_WAIT, LINE_CAP);
    EXPECT_EQ(read.End, SerialReadEnd::Gone);
    EXPECT_EQ(read.Text, "") << "a broken-off line is dropped";
    EXPECT_TRUE(port.DeviceGone());
    // Writing to a device that is gone fails.
    EXPECT_FALSE(port.Write("$01VB73\r", LONG_WAIT));

    // Reading a vanished device must idle, not spin: each read waits its time-out.
    constexpr int reads = 4;
    const auto start = Clock::now();
    for (int i = 0; i < reads; ++i) {
        EXPECT_EQ(port.ReadLine(SHORT_WAIT, LINE_CAP).End, SerialReadEnd::Gone);
    }
    // Four reads must together take at least 4 x 50 = 200 ms.
    EXPECT_GE(Clock::now() - start, SHORT_WAIT * reads);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPortTest, HangUpWakesAWaitingRead) {
    // Waits up to 2 minutes; the 30 s check below shows that the hang-up ends the wait well before
    // then.
    auto reader = std::async(std::launch::async, [this] { return port.ReadLine(std::chrono::minutes(2), LINE_CAP); });
    std::this_thread::sleep_for(SHORT_WAIT);  // let the read start waiting (not the check)
    line.HangUp();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "the read kept waiting after the hang-up";
    EXPECT_EQ(reader.get().End, SerialReadEnd::Gone);
}

// ------------------------------------------- reads that a wake-up may end

constexpr auto NO_LIMIT = std::chrono::milliseconds(-1);

TEST_F(SerialPortTest, WakeUpEndsTheWaitForALine) {
    LineWakeup wake;
    // The silence wait is LONG_WAIT, and the idle limit of -1 ms leaves the wait for a first byte
    // unbounded.
    auto reader = std::async(std::launch::async, [&] { return port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, NO_LIMIT); });
    std::this_thread::sleep_for(SHORT_WAIT);  // let the read start waiting (not the check)
    // The signal from this thread ends the read in the other thread with Woken and no text.
    wake.Signal();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "the wake-up did not end the wait";
    const auto read = reader.get();
    EXPECT_EQ(read.End, SerialReadEnd::Woken);
    EXPECT_EQ(read.Text, "");
    EXPECT_TRUE(wake.IsSignalled()) << "the read leaves the signal to its owner";

    // Still signalled: the next wait ends at once, until cleared.
    EXPECT_EQ(port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, NO_LIMIT).End, SerialReadEnd::Woken);
    wake.Clear();
    // Once cleared, the read runs until the 50 ms idle limit and ends with Silence.
    EXPECT_EQ(port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, SHORT_WAIT).End, SerialReadEnd::Silence);
}

TEST_F(SerialPortTest, IdleLimitEndsTheWaitWithNothing) {
    LineWakeup wake;
    const auto start = Clock::now();
    const auto read = port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, SHORT_WAIT);
    EXPECT_EQ(read.End, SerialReadEnd::Silence);
    EXPECT_EQ(read.Text, "");
    EXPECT_GE(Clock::now() - start, SHORT_WAIT);
    // The idle limit bounds the wait for a first byte; the 2 s silence wait does not apply when no
    // byte comes.
    EXPECT_LT(Clock::now() - start, LONG_WAIT) << "the idle limit, not the silence between bytes, ends it";
}

TEST_F(SerialPortTest, LineComesBeforeTheWakeUp) {
    // What the machine has sent is never held back by a wake-up, and a line
    // that has begun is read to its end while the wake-up is signalled.
    struct Row {
        std::string before;  // sent before the read
        std::string after;   // sent while the read runs
        std::string line;
        SerialReadEnd end;
        const char* shows;
    };
    const Row rows[] = {
        {"$01L0A\r", "", "$01L0A\r", SerialReadEnd::Line, "a whole line waiting"},
        {"$01L0A", "12\r", "$01L0A12\r", SerialReadEnd::Line, "half a line: read on to its CR"},
        {"$01L0A", "", "$01L0A", SerialReadEnd::Silence, "half a line and a pause: the part"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        LineWakeup wake;
        // Signalled before the read starts, so a Woken result would mean that bytes already sent
        // were passed over.
        wake.Signal();
        ASSERT_TRUE(line.Send(row.before));
        ASSERT_TRUE(line.WaitInputQueued(row.before.size(), LONG_WAIT));
        auto machine = std::async(std::launch::async, [&] {
            if (!row.after.empty()) {
                // The rest arrives about 10 ms into the read, inside the 200 ms silence wait, so
                // row two's read waits for it even though the wake-up is signalled.
                std::this_thread::sleep_for(SHORT_WAIT / 5);
                line.Send(row.after);
            }
        });
        const auto read = port.ReadLineOrWake(SHORT_WAIT * 4, LINE_CAP, wake, NO_LIMIT);
        machine.get();
        EXPECT_EQ(read.Text, row.line);
        EXPECT_EQ(read.End, row.end);
        // The wake-up is still signalled, so a read with nothing queued ends at once with Woken.
        EXPECT_EQ(port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, NO_LIMIT).End, SerialReadEnd::Woken)
            << "nothing left over";
    }
}

TEST_F(SerialPortTest, LineInProgressTable) {
    struct Row {
        std::string sent;
        bool inProgress;
        const char* shows;
    };
    const Row rows[] = {
        {"", false, "a silent line"},
        {"$01L0A", true, "a line begun"},
        {"\r", false, "a line ended"},
        {"$01L0A\r$02", true, "a line ended and the next begun"},
        {"\r$01L0A\r", false, "only whole lines waiting"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        ASSERT_TRUE(line.Send(row.sent));
        ASSERT_TRUE(line.WaitInputQueued(row.sent.size(), LONG_WAIT));
        // True only when queued bytes follow the last CR: "$01L0A\r$02" is true because of "$02",
        // while "\r$01L0A\r" is false.
        EXPECT_EQ(port.LineInProgress(), row.inProgress);
        // Taking the bytes from the driver to look loses none of them.
        std::string read;
        // Reads pieces until one comes back empty after 50 ms, and joins them.
        for (auto piece = port.ReadLine(SHORT_WAIT, LINE_CAP); !piece.Text.empty();
             piece = port.ReadLine(SHORT_WAIT, LINE_CAP)) {
            read += piece.Text;
        }
        EXPECT_EQ(read, row.sent);
        EXPECT_FALSE(port.LineInProgress());
    }
}

TEST_F(SerialPortTest, VanishedDeviceWaitsOnTheWakeUpAlone) {
    line.HangUp();
    LineWakeup wake;
    // The first read after the hang-up reports Gone.
    EXPECT_EQ(port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, SHORT_WAIT).End, SerialReadEnd::Gone);
    EXPECT_FALSE(port.LineInProgress());

    // No busy loop: the wait takes its idle limit...
    const auto start = Clock::now();
    EXPECT_EQ(port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, SHORT_WAIT).End, SerialReadEnd::Gone);
    // The idle limit still bounds the wait, so reading a device that is gone does not spin.
    EXPECT_GE(Clock::now() - start, SHORT_WAIT);
    // ...and still ends at once for the wake-up.
    auto reader = std::async(std::launch::async, [&] { return port.ReadLineOrWake(LONG_WAIT, LINE_CAP, wake, NO_LIMIT); });
    std::this_thread::sleep_for(SHORT_WAIT);
    wake.Signal();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    // Even when ended by the wake-up, the result is Gone, not Woken.
    EXPECT_EQ(reader.get().End, SerialReadEnd::Gone);
}

TEST(SerialPortOpen, SecondOpenIsRefusedWithAccessDenied) {
    PseudoTerminal line;
    SerialPort first;
    SerialPort second;
    int error = 0;
    ASSERT_TRUE(first.Open(line.SlavePath(), error));
    EXPECT_FALSE(second.Open(line.SlavePath(), error));
    // A second port on the same device is refused and stays closed.
    EXPECT_EQ(error, SerialErrorCode::AccessDenied);
    EXPECT_FALSE(second.IsOpen());
    first.Close();
    error = 0;
    EXPECT_TRUE(second.Open(line.SlavePath(), error)) << "free again once the first closed";
}

TEST(SerialPortOpen, PortLockedByAnotherProgramIsRefused) {
    PseudoTerminal line;
    const ForeignPortLock other(line.SlavePath());
    // Held by something other than a SerialPort, the lock still refuses the open with
    // AccessDenied.
    ASSERT_TRUE(other.Held());
    SerialPort port;
    int error = 0;
    EXPECT_FALSE(port.Open(line.SlavePath(), error));
    EXPECT_EQ(error, SerialErrorCode::AccessDenied);
}

TEST(SerialPortOpen, FailuresGiveTheirCodes) {
    // The process ID in the name keeps parallel runs out of each other's folders.
    const auto folder = std::filesystem::temp_directory_path() / ("kelvo-serial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto plainFile = folder / "notatty";
    // A regular file opens but is no terminal, so it gives NotSupported, not FileNotFound.
    std::ofstream(plainFile) << "x";

    struct Row {
        std::string path;
        int code;
        const char* shows;
    };
    const Row rows[] = {
        {(folder / "ttyUSB9").string(), SerialErrorCode::FileNotFound, "missing port"},
        {(folder / "nofolder" / "ttyUSB0").string(), SerialErrorCode::FileNotFound, "missing folder"},
        {plainFile.string(), SerialErrorCode::NotSupported, "a file that is no terminal"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shows);
        SerialPort port;
        int error = 0;
        EXPECT_FALSE(port.Open(row.path, error));
        EXPECT_EQ(error, row.code);
        EXPECT_FALSE(port.IsOpen());
    }
    std::filesystem::remove_all(folder);
}

TEST(SerialPortOpen, ReopenClosesTheEarlierDevice) {
    PseudoTerminal a;
    PseudoTerminal b;
    SerialPort port;
    SerialPort other;
    int error = 0;
    ASSERT_TRUE(port.Open(a.SlavePath(), error));
    ASSERT_TRUE(port.Open(b.SlavePath(), error));
    // Without the release, the one-user rule shown above would refuse this open.
    EXPECT_TRUE(other.Open(a.SlavePath(), error)) << "the first device was released";
}

TEST(SerialPortOpen, ClosedPortDoesNothing) {
    SerialPort port;
    EXPECT_FALSE(port.Configure(38400, 8, 1));
    EXPECT_FALSE(port.Write("x\r", LONG_WAIT));
    EXPECT_EQ(port.ReadLine(LONG_WAIT, LINE_CAP).End, SerialReadEnd::NotOpen);
    EXPECT_EQ(port.InputWaiting(), 0u);
    // Close on a port that was never opened, twice, leaves it closed and does nothing else.
    port.Close();
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPortOpen, UnconfiguredReadIsBoundedToo) {
    // Before Configure the device may be in any mode; reads still end.
    PseudoTerminal line;
    SerialPort port;
    int error = 0;
    ASSERT_TRUE(port.Open(line.SlavePath(), error));
    // Even unconfigured, with a cap of 0, the read ends with Silence after 50 ms.
    EXPECT_EQ(port.ReadLine(SHORT_WAIT, NO_CAP).End, SerialReadEnd::Silence);
}

}  // namespace
