// termios2 speed set-up; see SerialSpeed.h. Only kernel headers here.
#include "platform/serial/SerialSpeed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace serial_speed {

namespace {

// How far the speed a driver settles on may lie from the one asked before
// the line counts as refused: UARTs tolerate about this much, in percent.
constexpr long long kSpeedTolerancePercent = 3;

std::string ErrnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

bool SetCustomSpeed(int fd, int baud, std::string& why) {
    if (baud <= 0) {
        why = "no such speed";
        return false;
    }
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        why = ErrnoText("cannot read line settings", errno);
        return false;
    }
    // Output and input speed both given in bits per second.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ospeed = static_cast<speed_t>(baud);
    settings.c_ispeed = static_cast<speed_t>(baud);
    if (::ioctl(fd, TCSETS2, &settings) != 0) {
        why = ErrnoText("the device refuses the speed", errno);
        return false;
    }
    termios2 applied{};
    if (::ioctl(fd, TCGETS2, &applied) != 0) {
        why = ErrnoText("cannot read line settings back", errno);
        return false;
    }
    const long long got = static_cast<long long>(applied.c_ospeed);
    if (std::llabs(got - baud) * 100 > static_cast<long long>(baud) * kSpeedTolerancePercent) {
        why = "the device runs at " + std::to_string(got) + " instead";
        return false;
    }
    return true;
}

}  // namespace serial_speed
