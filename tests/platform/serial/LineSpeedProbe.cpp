#include "tests/platform/serial/LineSpeedProbe.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

long OutputSpeedOf(int fd) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0) return -1;
    return static_cast<long>(settings.c_ospeed);
}
