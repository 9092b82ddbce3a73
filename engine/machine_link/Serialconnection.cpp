// SerialConnection on the platform's serial port.
#include "engine/machine_link/Serialconnection.h"

#include <chrono>
#include <utility>

#include "platform/devices/Devices.h"
#include "platform/serial/LineWakeup.h"
#include "platform/serial/SerialPort.h"
#include "platform/text/Text.h"

namespace {

using std::chrono::milliseconds;

// Stale input of exactly this many bytes is dropped when the port is opened,
// set up or closed; any other count stays for ReadLine.
constexpr std::size_t PURGE_DROP_COUNT = 6;
// How long a purge lets pending output go out.
constexpr milliseconds PURGE_DRAIN_LIMIT{500};
// Speed assumed for the write deadline before the first successful Setup.
constexpr int DEFAULT_LINE_SPEED = 9600;
// Most bits a character can take on the line: start, 8 data, 2 stop.
constexpr long long MAX_BITS_PER_CHARACTER = 11;
// The deadline allows twice the bytes' own time on the line.
constexpr long long WRITE_TIME_FACTOR = 2;

// Every read passes the class's LineSilenceMs as its per-byte wait.
milliseconds ByteWait() {
    return milliseconds(SerialConnection::LineSilenceMs);
}

milliseconds WriteDeadline(std::size_t bytes, int lineSpeed) {
    // Ten bytes at 9600 give 10 * 11 * 1000 * 2 / 9600 = 22 ms after integer division. The +1 then
    // makes up for the truncation, and a speed of 0 or less falls back to 9600.
    const long long lineMs = static_cast<long long>(bytes) * MAX_BITS_PER_CHARACTER * 1000 * WRITE_TIME_FACTOR /
                             (lineSpeed > 0 ? lineSpeed : DEFAULT_LINE_SPEED);
    return milliseconds(SerialConnection::WriteDeadlineConstantMs + lineMs + 1);
}

}  // namespace

// Only two error codes get their own text; any other code is shown as its number.
std::string PortOpenFailureText(const std::string& portName, int errorCode) {
    switch (errorCode) {
    case SerialErrorCode::AccessDenied:
        return "Port " + portName + " is held by another program";
    case SerialErrorCode::NoPermission:
        return "Port " + portName +
               " cannot be opened: no permission to use the device (the user needs to be in the dialout group)";
    default:
        return "Port " + portName + " cannot be opened: error " + std::to_string(errorCode);
    }
}

SerialConnection::SerialConnection() : LineSpeed(DEFAULT_LINE_SPEED) {}

SerialConnection::~SerialConnection() { Close(); }

bool SerialConnection::Open(const std::wstring& portName, int& errorCode) {
    // Any open port is closed first, so opening again never keeps the old handle.
    Close();
    const std::string path = PortDevicePath(WideToUtf8(portName));
    if (path.empty()) {
        errorCode = SerialErrorCode::InvalidName;
        return false;
    }
    auto port = std::make_unique<SerialPort>();
    if (!port->Open(path, errorCode)) {
        return false;
    }
    // Handle is set only after the port opened, so a failed open leaves the connection with no
    // port.
    Handle = std::move(port);
    Purge();
    IsOpen = true;
    return true;
}

// Without a port it fails. LineSpeed changes only when Configure succeeds, so write deadlines keep
// the last good speed.
bool SerialConnection::Setup(int baud, int dataBits, int stopBits) {
    if (!Handle) {
        return false;
    }
    Purge();
    // The line keeps only the low 8 bits of the data-bit count.
    if (!Handle->Configure(baud, dataBits & 0xFF, stopBits)) {
        return false;
    }
    LineSpeed = baud;
    return true;
}

bool SerialConnection::Write(const std::string& frame) {
    if (!Handle) {
        return false;
    }
    return Handle->Write(frame, WriteDeadline(frame.size(), LineSpeed));
}

std::string SerialConnection::ReadLine() {
    if (!Handle) {
        return {};
    }
    return Handle->ReadLine(ByteWait(), MaxLineLength).Text;
}

std::string SerialConnection::ReadLineWithin(const LineWakeup& stop, int limitMs) {
    if (!Handle) {
        return {};
    }
    return Handle->ReadLineWithin(ByteWait(), MaxLineLength, stop, milliseconds(limitMs)).Text;
}

std::string SerialConnection::ReadLineOrWake(const LineWakeup& wake, int idleLimitMs, const LineWakeup* stop,
                                             ByteAges* ages) {
    // ages is cleared first, so it reads zero unless a line with text arrives.
    if (ages != nullptr) {
        *ages = {};
    }
    if (!Handle) {
        (void)wake.Wait(milliseconds(idleLimitMs));
        return {};
    }
    SerialReadResult read = Handle->ReadLineOrWake(ByteWait(), MaxLineLength, wake, milliseconds(idleLimitMs), stop);
    // A read ended by stop gives an empty line even if bytes had arrived.
    if (read.End == SerialReadEnd::Stopped) {
        return {};
    }
    if (ages != nullptr && !read.Text.empty()) {
        const auto now = std::chrono::steady_clock::now();
        const auto age = [now](std::chrono::steady_clock::time_point at) {
            const auto ms = std::chrono::duration_cast<milliseconds>(now - at).count();
            // Ages are clamped at 0 so an unsigned value never wraps.
            return static_cast<std::uint64_t>(ms > 0 ? ms : 0);
        };
        ages->FirstByteMs = age(read.FirstByteAt);
        ages->LastByteMs = age(read.LastByteAt);
    }
    return std::move(read.Text);
}

bool SerialConnection::LineInProgress() { return Handle && Handle->LineInProgress(); }

void SerialConnection::Close() {
    if (!Handle) {
        return;
    }
    // Purge runs while Handle is still set; Purge reads Handle without checking it.
    Purge();
    Handle->Close();
    Handle.reset();
}

bool SerialConnection::DeviceGone() const { return Handle && Handle->DeviceGone(); }

void SerialConnection::Purge() {
    // Pending input is dropped only when exactly 6 bytes wait; any other amount is kept for the
    // next read.
    if (Handle->InputWaiting() == PURGE_DROP_COUNT) {
        Handle->DiscardInput(PURGE_DROP_COUNT);
    }
    Handle->DrainOutput(PURGE_DRAIN_LIMIT);
}
