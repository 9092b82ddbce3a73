// termios backing of SerialPort: a non-blocking descriptor, every wait done
// with poll so that no call can block past its deadline.
#include "platform/serial/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/log/Log.h"
#include "platform/serial/LineWakeup.h"
#include "platform/serial/SerialSpeed.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long Close lets pending output go out before it drops it.
constexpr milliseconds CLOSE_DRAIN_LIMIT{500};
// Pause between looks at the output queue while draining.
constexpr milliseconds DRAIN_POLL_STEP{5};
// Bytes taken from the driver per read call.
constexpr std::size_t READ_CHUNK = 512;
// Most chunks LineInProgress takes from the driver to find the last byte
// received.
constexpr int LINE_CHECK_CHUNKS = 16;

struct SpeedEntry {
    int baud;
    speed_t code;
};

constexpr SpeedEntry SPEEDS[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

bool SpeedCode(int baud, speed_t& code) {
    for (const auto& entry : SPEEDS) {
        if (entry.baud == baud) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

bool SizeFlag(int dataBits, tcflag_t& flag) {
    switch (dataBits) {
        case 5: flag = CS5; return true;
        case 6: flag = CS6; return true;
        case 7: flag = CS7; return true;
        case 8: flag = CS8; return true;
        default: return false;
    }
}

int OpenErrorCode(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return SerialErrorCode::FileNotFound;
        // Waiting does not help here: the user lacks the device's group.
        case EACCES:
        case EPERM:
            return SerialErrorCode::NoPermission;
        case EBUSY:
        case EWOULDBLOCK:
            return SerialErrorCode::AccessDenied;
        case ELOOP:
        case ENAMETOOLONG:
            return SerialErrorCode::InvalidName;
        default:
            return SerialErrorCode::GeneralFailure;
    }
}

int RemainingMs(Clock::time_point end) {
    // Rounded up, so that a wait is never shorter than asked.
    const auto left = std::chrono::ceil<milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const std::string& devicePath, int& errorCode) {
    Close();
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        errorCode = OpenErrorCode(error);
        LogWarning("serial port " + devicePath + ": cannot open: " + SystemErrorText(error));
        return false;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        errorCode = SerialErrorCode::NotSupported;
        LogWarning("serial port " + devicePath + ": not a serial device");
        return false;
    }
    // The lock is what keeps two programs (also two run as root) off one port.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        errorCode = error == EWOULDBLOCK ? SerialErrorCode::AccessDenied : OpenErrorCode(error);
        LogWarning("serial port " + devicePath + ": held by another program");
        return false;
    }
    // Keeps out other openers that do not lock; root passes it, hence the lock.
    (void)::ioctl(fd, TIOCEXCL);
    fd_ = fd;
    path_ = devicePath;
    ClearBuffered();
    gone_ = false;
    return true;
}

bool SerialPort::Configure(int baud, int dataBits, int stopBits) {
    if (fd_ < 0) {
        return false;
    }
    speed_t speed = 0;
    tcflag_t size = 0;
    // A speed without a termios constant is set through termios2 below.
    const bool customSpeed = !SpeedCode(baud, speed);
    if (baud <= 0) {
        LogWarning("serial port " + path_ + ": unsupported speed " + std::to_string(baud));
        return false;
    }
    if (!SizeFlag(dataBits, size)) {
        LogWarning("serial port " + path_ + ": unsupported data bits " + std::to_string(dataBits));
        return false;
    }
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) {
        LogWarning("serial port " + path_ + ": cannot read line settings: " + SystemErrorText(errno));
        return false;
    }
    const termios before = settings;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                                IXOFF | IXANY | INPCK);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= size | CLOCAL | CREAD;
    if (stopBits != 1) {
        settings.c_cflag |= CSTOPB;
    }
    // Reads never block in the driver: every wait is a poll with its deadline.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (!customSpeed) {
        ::cfsetispeed(&settings, speed);
        ::cfsetospeed(&settings, speed);
        // The C library sets the output bits only: input bits that termios2
        // left at "other" would keep the old receive speed. Cleared, the
        // kernel runs the input at the output's speed.
        settings.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    }
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) {
        LogWarning("serial port " + path_ + ": cannot apply line settings: " + SystemErrorText(errno));
        return false;
    }
    std::string refused;
    if (customSpeed && !serial_speed::SetCustomSpeed(fd_, baud, refused)) {
        LogWarning("serial port " + path_ + ": unsupported speed " + std::to_string(baud) + ": " + refused);
        (void)::tcsetattr(fd_, TCSANOW, &before);  // the line as it was
        return false;
    }
    // Modem lines are optional: a pseudo-terminal has none.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd_, TIOCMBIS, &lines);
    return true;
}

std::size_t SerialPort::InputWaiting() {
    if (fd_ < 0) {
        return 0;
    }
    int waiting = 0;
    if (gone_ || ::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) {
        waiting = 0;
    }
    return buffered_.size() + static_cast<std::size_t>(waiting);
}

void SerialPort::DiscardInput(std::size_t count) {
    if (fd_ < 0) {
        return;
    }
    const std::size_t fromBuffer = count < buffered_.size() ? count : buffered_.size();
    TakeBuffered(fromBuffer, nullptr, nullptr, nullptr);
    count -= fromBuffer;
    char chunk[READ_CHUNK];
    while (count > 0 && !gone_) {
        const std::size_t want = count < sizeof chunk ? count : sizeof chunk;
        const ssize_t got = ::read(fd_, chunk, want);
        if (got > 0) {
            count -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // nothing more waiting (or the device went: the next read says so)
        }
    }
}

bool SerialPort::DrainOutput(milliseconds limit) {
    if (fd_ < 0 || gone_) {
        return false;
    }
    const auto end = Clock::now() + limit;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            return true;
        }
        if (Clock::now() >= end) {
            (void)::tcflush(fd_, TCOFLUSH);
            LogWarning("serial port " + path_ + ": " + std::to_string(queued) + " bytes not sent, dropped");
            return false;
        }
        std::this_thread::sleep_for(DRAIN_POLL_STEP);
    }
}

void SerialPort::MarkGone(const char* what, int error) {
    if (!gone_) {
        gone_ = true;
        std::string text = "serial port " + path_ + ": device gone (" + what;
        if (error != 0) {
            text += ": " + SystemErrorText(error);
        }
        LogWarning(text + ")");
    }
    ClearBuffered();
}

bool SerialPort::Write(std::string_view bytes, milliseconds deadline) {
    if (fd_ < 0 || gone_) {
        return false;
    }
    const auto end = Clock::now() + deadline;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            MarkGone("write failed", errno);
            return false;
        }
        pollfd watch{fd_, POLLOUT, 0};
        const int wait = RemainingMs(end);
        const int ready = wait > 0 ? ::poll(&watch, 1, wait) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            LogWarning("serial port " + path_ + ": write gave up after " + std::to_string(deadline.count()) + " ms, " +
                       std::to_string(sent) + " of " + std::to_string(bytes.size()) + " bytes sent");
            return false;
        }
        if (ready < 0 || (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            MarkGone("hang-up while writing", ready < 0 ? errno : 0);
            return false;
        }
    }
    return true;
}

namespace {

// A wake-up as one of a wait's poll entries, or looked at between short polls
// when it has no descriptor.
struct WakeWatch {
    const LineWakeup* Wake = nullptr;
    int Index = -1;  // in the poll set; -1: none there

    bool LookedAtOnly() const { return Wake != nullptr && Index < 0; }
    bool Signalled(const pollfd* watch) const {
        if (Wake == nullptr) {
            return false;
        }
        return Index >= 0 ? watch[Index].revents != 0 : Wake->IsSignalled();
    }
};

WakeWatch AddWake(const LineWakeup* wake, pollfd* watch, nfds_t& count) {
    WakeWatch added{wake, -1};
    if (wake != nullptr && wake->Descriptor() >= 0) {
        added.Index = static_cast<int>(count);
        watch[count++] = {wake->Descriptor(), POLLIN, 0};
    }
    return added;
}

}  // namespace

SerialPort::FillResult SerialPort::FillBuffer(milliseconds wait, const LineWakeup* wake, const LineWakeup* stop) {
    const bool endless = wait.count() < 0;
    const auto end = endless ? Clock::time_point::max() : Clock::now() + wait;
    for (;;) {
        pollfd watch[3] = {{fd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        const WakeWatch wakeWatch = AddWake(wake, watch, count);
        const WakeWatch stopWatch = AddWake(stop, watch, count);
        int timeout = endless ? -1 : RemainingMs(end);
        if ((wakeWatch.LookedAtOnly() || stopWatch.LookedAtOnly()) &&
            (timeout < 0 || timeout > LineWakeup::NoDescriptorPollMs)) {
            timeout = LineWakeup::NoDescriptorPollMs;
        }
        const int ready = ::poll(watch, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            MarkGone("poll failed", errno);
            return FillResult::Gone;
        }
        // A stop comes before any byte: a line that keeps sending must not
        // hold it up.
        if (stopWatch.Signalled(watch)) {
            return FillResult::Stopped;
        }
        if (ready == 0 || watch[0].revents == 0) {
            // Bytes come before the wake-up: a line that has arrived is taken.
            if (wakeWatch.Signalled(watch)) {
                return FillResult::Woken;
            }
            if (endless || Clock::now() < end) {
                continue;  // woke a little early, or to look at the wake-ups
            }
            return FillResult::Timeout;
        }
        if ((watch[0].revents & POLLNVAL) != 0) {
            MarkGone("descriptor invalid", 0);
            return FillResult::Gone;
        }
        // On POLLHUP or POLLERR the read below tells: data still to take, or
        // end of file / an error.
        char chunk[READ_CHUNK];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            buffered_.append(chunk, static_cast<std::size_t>(got));
            arrivals_.push_back({static_cast<std::size_t>(got), Clock::now()});
            return FillResult::Data;
        }
        if (got == 0) {
            MarkGone("end of file", 0);
            return FillResult::Gone;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if ((watch[0].revents & (POLLHUP | POLLERR)) != 0) {
                MarkGone("hang-up", 0);
                return FillResult::Gone;
            }
            continue;
        }
        MarkGone("read failed", errno);
        return FillResult::Gone;
    }
}

SerialReadResult SerialPort::ReadLine(milliseconds byteWait, std::size_t maxLength) {
    SerialReadResult result;
    if (fd_ < 0) {
        result.End = SerialReadEnd::NotOpen;
        return result;
    }
    if (gone_) {
        // Behaves as a silent line so that a caller's read loop idles.
        std::this_thread::sleep_for(byteWait);
        result.End = SerialReadEnd::Gone;
        return result;
    }
    return ReadLineFrom(byteWait, maxLength, ReadEnds{nullptr, byteWait, nullptr, Clock::time_point::max()});
}

SerialReadResult SerialPort::ReadLineWithin(milliseconds byteWait, std::size_t maxLength, const LineWakeup& stop,
                                            milliseconds totalLimit) {
    SerialReadResult result;
    if (fd_ < 0 || gone_) {
        result.End = fd_ < 0 ? SerialReadEnd::NotOpen : SerialReadEnd::Gone;
        return result;
    }
    return ReadLineFrom(byteWait, maxLength, ReadEnds{nullptr, byteWait, &stop, Clock::now() + totalLimit});
}

SerialReadResult SerialPort::ReadLineOrWake(milliseconds byteWait, std::size_t maxLength, const LineWakeup& wake,
                                            milliseconds idleLimit, const LineWakeup* stop) {
    if (fd_ < 0 || gone_) {
        // Nothing to read: the caller's loop waits for its wake-up or its
        // time (a stop signals the wake-up too).
        (void)wake.Wait(idleLimit);
        SerialReadResult result;
        result.End = fd_ < 0 ? SerialReadEnd::NotOpen : SerialReadEnd::Gone;
        return result;
    }
    return ReadLineFrom(byteWait, maxLength, ReadEnds{&wake, idleLimit, stop, Clock::time_point::max()});
}

SerialReadResult SerialPort::ReadLineFrom(milliseconds byteWait, std::size_t maxLength, const ReadEnds& ends) {
    SerialReadResult result;
    const bool bounded = ends.End != Clock::time_point::max();
    for (;;) {
        if (!buffered_.empty()) {
            const std::size_t cr = buffered_.find(LineEnd);
            std::size_t take = cr == std::string::npos ? buffered_.size() : cr + 1;
            if (maxLength > 0 && take > maxLength - result.Text.size()) {
                take = maxLength - result.Text.size();
            }
            const bool lineBegins = result.Text.empty();
            Clock::time_point first;
            TakeBuffered(take, &result.Text, &first, &result.LastByteAt);
            if (lineBegins && take > 0) {
                result.FirstByteAt = first;
            }
            if (!result.Text.empty() && result.Text.back() == LineEnd) {
                result.End = SerialReadEnd::Line;
                return result;
            }
        }
        if (maxLength > 0 && result.Text.size() >= maxLength) {
            LogWarning("serial port " + path_ + ": line of " + std::to_string(result.Text.size()) +
                       " bytes without CR, cut");
            result.End = SerialReadEnd::Capped;
            return result;
        }
        // Until a line begins, the caller's wake-up and idle limit hold;
        // within a line the silence between bytes ends the read. The stop
        // and the overall end hold throughout.
        const bool lineBegun = !result.Text.empty();
        milliseconds wait = lineBegun ? byteWait : ends.IdleLimit;
        if (bounded) {
            const milliseconds left(RemainingMs(ends.End));
            if (left.count() <= 0) {
                result.End = SerialReadEnd::Limit;
                return result;
            }
            if (wait.count() < 0 || wait > left) {
                wait = left;
            }
        }
        switch (FillBuffer(wait, lineBegun ? nullptr : ends.Wake, ends.Stop)) {
            case FillResult::Data:
                break;
            case FillResult::Timeout:
                result.End = bounded && Clock::now() >= ends.End ? SerialReadEnd::Limit : SerialReadEnd::Silence;
                return result;
            case FillResult::Woken:
                result.End = SerialReadEnd::Woken;
                return result;
            case FillResult::Stopped:
                result.End = SerialReadEnd::Stopped;
                return result;
            case FillResult::Gone:
                // A broken-off line is of no use; what came before is dropped.
                result.Text.clear();
                result.End = SerialReadEnd::Gone;
                return result;
        }
    }
}

void SerialPort::TakeBuffered(std::size_t count, std::string* out, Clock::time_point* first,
                              Clock::time_point* last) {
    count = count < buffered_.size() ? count : buffered_.size();
    if (out != nullptr) {
        out->append(buffered_, 0, count);
    }
    buffered_.erase(0, count);
    bool firstSet = false;
    while (count > 0 && !arrivals_.empty()) {
        Arrival& chunk = arrivals_.front();
        if (first != nullptr && !firstSet) {
            *first = chunk.At;
            firstSet = true;
        }
        if (last != nullptr) {
            *last = chunk.At;
        }
        const std::size_t used = count < chunk.Bytes ? count : chunk.Bytes;
        chunk.Bytes -= used;
        count -= used;
        if (chunk.Bytes == 0) {
            arrivals_.pop_front();
        }
    }
}

void SerialPort::ClearBuffered() {
    buffered_.clear();
    arrivals_.clear();
}

bool SerialPort::LineInProgress() {
    if (fd_ < 0 || gone_) {
        return false;
    }
    for (int chunk = 0; chunk < LINE_CHECK_CHUNKS; ++chunk) {
        if (FillBuffer(milliseconds(0)) != FillResult::Data) {
            return !buffered_.empty() && buffered_.back() != LineEnd;
        }
    }
    // The driver keeps delivering: the machine is sending right now.
    return true;
}

void SerialPort::Close() {
    if (fd_ < 0) {
        return;
    }
    if (!gone_) {
        (void)::ioctl(fd_, TIOCNXCL);
        DrainOutput(CLOSE_DRAIN_LIMIT);
        // Nothing left pending, so close() cannot wait on the driver.
        (void)::tcflush(fd_, TCIOFLUSH);
    }
    ::close(fd_);
    fd_ = -1;
    ClearBuffered();
    gone_ = false;
}
