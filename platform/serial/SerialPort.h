// A serial port on termios: exclusive open, raw line settings, and reads and
// writes bounded by deadlines. This is the platform half of the engine's
// SerialConnection; it knows nothing of frames beyond "a line ends in CR".
//
// Every call is synchronous on the calling thread; one thread uses a port at a
// time (no lock inside). A device that hangs up, reports EIO or end of file is
// "gone": the port then fails writes at once and its reads wait out their
// time-out and return nothing, so a loop that keeps reading it idles instead
// of spinning. Failures are logged once with the device path. A read may
// also watch a LineWakeup, so that the thread that reads is woken for work of
// its own while no line is arriving, and a stop, which ends the read at once
// even within a line that never falls silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

// Error codes in the system's own terms: the numbers the port-open events
// carry ("Error: 2" for a missing port, 5 for a port held elsewhere).
namespace SerialErrorCode {
inline constexpr int None = 0;
inline constexpr int FileNotFound = 2;   // no such port
inline constexpr int AccessDenied = 5;   // held by another program
inline constexpr int NoPermission = 1314;  // the user may not use the device (not in its group)
inline constexpr int GeneralFailure = 31;
inline constexpr int NotSupported = 50;  // the file is not a serial device
inline constexpr int InvalidName = 123;  // a port name that would leave the device folder
}  // namespace SerialErrorCode

// How a ReadLine ended.
enum class SerialReadEnd {
    Line,     // the text ends in CR
    Silence,  // no byte came within the wait; text is what came before (maybe "")
    Capped,   // the length limit was reached without a CR; the rest follows in the next read
    Gone,     // the device has vanished; text is ""
    NotOpen,  // no device is open; text is ""
    Woken,    // the wake-up ended the wait before a line began; text is ""
    Stopped,  // the stop ended the read; text is what came of a broken-off line
    Limit,    // the read's overall limit passed; text is what came of the line
};

struct SerialReadResult {
    std::string Text;
    SerialReadEnd End = SerialReadEnd::NotOpen;
    // When the text's first and last bytes reached this side (the clock's
    // epoch when the text is empty). A line read long after its first byte
    // came (a slow line, a long frame) is dated by its bytes, not the read.
    std::chrono::steady_clock::time_point FirstByteAt{};
    std::chrono::steady_clock::time_point LastByteAt{};
};

class LineWakeup;

class SerialPort {
public:
    // Carriage return: the end of every line on the machine line.
    static constexpr char LineEnd = '\r';

    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();  // Close

    // Opens the device file for reading and writing, exclusively: a flock on
    // the file (which also holds against root) and TIOCEXCL. A port already
    // open here is closed first. On failure `errorCode` receives one of
    // SerialErrorCode (missing: FileNotFound, held elsewhere: AccessDenied,
    // refused to this user: NoPermission, not a terminal: NotSupported) and
    // nothing is held.
    bool Open(const std::string& devicePath, int& errorCode);

    bool IsOpen() const { return fd_ >= 0; }
    // True once the open device has hung up or failed for good.
    bool DeviceGone() const { return gone_; }
    const std::string& DevicePath() const { return path_; }

    // Raw mode (no CR/LF translation, no echo, no signals), the given speed
    // (any the device takes, with or without a termios constant), data bits
    // (5 to 8) and stop bits (1, or 2 for any other value), no parity, no
    // flow control, receiver on, modem lines ignored. DTR and RTS are raised
    // where the device has them (a pseudo-terminal has not; that is no
    // failure). False, with the line left as it was, for a speed that is not
    // positive, an unknown data-bit count, or when the device refuses.
    bool Configure(int baud, int dataBits, int stopBits);

    // Bytes received and not yet read.
    std::size_t InputWaiting();
    // Reads and drops up to `count` bytes that are already waiting; never waits.
    void DiscardInput(std::size_t count);
    // Waits, at most `limit`, until the driver has sent its output; what is
    // left then is dropped. True when everything went out.
    bool DrainOutput(std::chrono::milliseconds limit);

    // Writes every byte, waiting at most `deadline` in all. True only when
    // the driver took every byte; a short write is a failure and is logged.
    // An empty text is written successfully on an open, present device.
    bool Write(std::string_view bytes, std::chrono::milliseconds deadline);

    // Reads bytes until a CR (kept at the end of the text), until no byte has
    // come for `byteWait`, or until `maxLength` bytes have been gathered (0: no
    // limit).
    // Bytes after the CR stay for the next call.
    SerialReadResult ReadLine(std::chrono::milliseconds byteWait, std::size_t maxLength);
    // As ReadLine, bounded however the line behaves: `stop`, when signalled,
    // ends the read (Stopped), and so does the passing of `totalLimit`
    // (Limit), each with the bytes of the line that came by then.
    SerialReadResult ReadLineWithin(std::chrono::milliseconds byteWait, std::size_t maxLength, const LineWakeup& stop,
                                    std::chrono::milliseconds totalLimit);

    // As ReadLine, except for the wait before a line begins: that one also
    // ends when `wake` is signalled (Woken) or `idleLimit` has passed
    // (Silence), both without text; a negative `idleLimit` sets no limit.
    // Once a byte of a line has come the wake is not watched: the line is
    // read to its CR, a silence of `byteWait` or `maxLength`. A `stop`, when
    // given, ends the read whenever it is signalled, within a line too
    // (Stopped): a line that never falls silent cannot hold a stop up. On a
    // vanished or closed device the wait is on the wakes alone (Gone, NotOpen).
    SerialReadResult ReadLineOrWake(std::chrono::milliseconds byteWait, std::size_t maxLength,
                                    const LineWakeup& wake, std::chrono::milliseconds idleLimit,
                                    const LineWakeup* stop = nullptr);

    // True while a line is being received: bytes after the last CR have come
    // and not been read. Takes what the driver holds first; never waits.
    bool LineInProgress();

    // Lowers the exclusive flag, sends what is pending (briefly), drops the
    // rest and releases the device. Nothing when closed.
    void Close();

private:
    enum class FillResult { Data, Timeout, Gone, Woken, Stopped };
    // What may end one read besides its line: the wake-up (before a line
    // begins), the stop (at any time) and an overall end.
    struct ReadEnds {
        const LineWakeup* Wake = nullptr;
        std::chrono::milliseconds IdleLimit{-1};
        const LineWakeup* Stop = nullptr;
        std::chrono::steady_clock::time_point End = std::chrono::steady_clock::time_point::max();
    };
    // Waits at most `wait` (negative: no limit) for bytes and takes them;
    // a signalled `wake` or `stop` ends the wait too, the stop before any byte.
    FillResult FillBuffer(std::chrono::milliseconds wait, const LineWakeup* wake = nullptr,
                          const LineWakeup* stop = nullptr);
    SerialReadResult ReadLineFrom(std::chrono::milliseconds byteWait, std::size_t maxLength, const ReadEnds& ends);
    void MarkGone(const char* what, int error);
    // Moves the first `count` buffered bytes to `out` (or drops them when
    // `out` is null), with the arrival times of the first and last of them.
    void TakeBuffered(std::size_t count, std::string* out, std::chrono::steady_clock::time_point* first,
                      std::chrono::steady_clock::time_point* last);
    void ClearBuffered();

    int fd_ = -1;
    std::string path_;
    std::string buffered_;  // received, not yet handed out
    // When the buffered bytes came: one entry per chunk taken from the
    // driver, its byte count and its arrival, oldest first. As bounded as
    // the buffer itself (a chunk holds at least one byte).
    struct Arrival {
        std::size_t Bytes;
        std::chrono::steady_clock::time_point At;
    };
    std::deque<Arrival> arrivals_;
    bool gone_ = false;
};
