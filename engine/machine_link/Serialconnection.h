// SerialConnection: the system's only access to a serial port. Opens a port
// by name, gives it the machine line's settings and time-outs, writes 8-bit
// frames and reads CR-ended lines.
//
// All calls are synchronous on the calling thread; one thread uses a
// connection at a time. Beyond the line's classic behaviour:
// - Open is exclusive: a port held by another program fails with code 5,
//   a missing one with code 2.
// - A write that cannot finish gives up after a deadline and reports false.
// - A line without CR is cut at MaxLineLength; the rest comes next.
// - A vanished device (hang-up, EIO, end of file) fails writes and makes
//   ReadLine wait out its time-out and return "", so that reading it costs
//   no CPU; DeviceGone() tells the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/machine_link/Serialdataparser.h"

class LineWakeup;
class SerialPort;

// The log line of a port that could not be opened, by the open's error code:
// held by another program (tried again), no permission (the user needs the
// device's group; not tried again), or the code.
std::string PortOpenFailureText(const std::string& portName, int errorCode);

class SerialConnection {
public:
    // Waits of one one-byte read: 2 ms per requested byte plus 100 ms. The
    // 200 ms between bytes of one read never applies to one-byte reads, so a
    // silent line returns after 102 ms.
    static constexpr int ReadIntervalTimeoutMs = 200;
    static constexpr int ReadTotalTimeoutMultiplierMs = 2;
    static constexpr int ReadTotalTimeoutConstantMs = 100;
    // A write gives up after this long plus twice the bytes' time on the line.
    static constexpr int WriteDeadlineConstantMs = 1000;
    // A read that ends without CR ends this long after its last byte.
    static constexpr int LineSilenceMs = ReadTotalTimeoutMultiplierMs + ReadTotalTimeoutConstantMs;
    // Longest line kept whole.
    static constexpr std::size_t MaxLineLength = frame::kMaxLineLength;

    SerialConnection();
    SerialConnection(const SerialConnection&) = delete;
    SerialConnection& operator=(const SerialConnection&) = delete;
    ~SerialConnection();  // Close when a port is held

    // Opens the port (such as L"ttyUSB0") exclusively; closes a port held
    // before. On failure `errorCode` receives the error (2 missing, 5 held
    // elsewhere, 1314 refused to this user, 123 a name with "/" or "..") and
    // no port is held.
    bool Open(const std::wstring& portName, int& errorCode);
    // Line settings (data bits: their low 8 bits; stop bits: 1, else two)
    // and the read time-outs. False without a port or when the line refuses.
    bool Setup(int baud, int dataBits, int stopBits);
    // True only when every byte of the frame went to the driver in time.
    bool Write(const std::string& frame);
    // Bytes up to and including CR; a partial line after a silence of
    // 102 ms; "" when nothing came, on a failure or without a port.
    std::string ReadLine();
    // ReadLine with an overall bound: it ends when `stop` is signalled or
    // `limitMs` has passed, however the line behaves, with what came by then.
    std::string ReadLineWithin(const LineWakeup& stop, int limitMs);
    // ReadLine for a thread that also waits for work of its own: while no
    // line has begun, the wait ends with "" when `wake` is signalled or after
    // `idleLimitMs` (negative: no limit). A line that has begun is read as
    // ReadLine reads it, whatever the wake; but a signalled `stop` ends the
    // read at once, within a line too, with "" (the broken-off line is
    // dropped). Without a port, or with a vanished one, the wait is on the
    // wake alone (whoever signals `stop` signals the wake too).
    // `ages`, when given, receives how long before the return the line's
    // first and last bytes came (both 0 for "").
    struct ByteAges {
        std::uint64_t FirstByteMs = 0;
        std::uint64_t LastByteMs = 0;
    };
    std::string ReadLineOrWake(const LineWakeup& wake, int idleLimitMs, const LineWakeup* stop = nullptr,
                               ByteAges* ages = nullptr);
    // True while a machine's line is being received (bytes after its last CR
    // have come): the host writes between lines, never into one.
    bool LineInProgress();
    // Releases the port; nothing when none is held.
    void Close();

    // True when the open port's device has vanished.
    bool DeviceGone() const;

    // Set by a successful Open; nothing consults it and Close keeps it.
    bool IsOpen = false;

private:
    void Purge();

    std::unique_ptr<SerialPort> Handle;  // empty while closed
    int LineSpeed;                       // of the last successful Setup, for the write deadline
};
