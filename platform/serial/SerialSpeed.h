// Line speeds that termios has no constant for (14400, 28800, 56000, 128000,
// 256000, ...), set as Linux allows: termios2 with BOTHER. Kept in its own
// translation unit because the kernel's <asm/termbits.h>, which defines
// termios2, clashes with the C library's <termios.h>.
// Internal to platform/serial.
#pragma once

#include <string>

namespace serial_speed {

// Sets both directions of the open terminal `fd` to `baud` bits per second.
// False when the device refuses or settles on a speed far from the one asked
// (a driver that cannot make it); `why` then says what happened.
bool SetCustomSpeed(int fd, int baud, std::string& why);

}  // namespace serial_speed
