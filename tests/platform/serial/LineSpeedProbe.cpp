/*
 * Asks the kernel through TCGETS2, whose termios2 holds both speeds as plain numbers; a failed
 * ioctl leaves both at -1.
 */
#include "tests/platform/serial/LineSpeedProbe.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

LineSpeeds SpeedsOf(int fd) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0) return {};
    return {static_cast<long>(settings.c_ospeed), static_cast<long>(settings.c_ispeed)};
}
