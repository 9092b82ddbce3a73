// Reads a terminal's speed in bits per second, whatever form it was set in
// (a termios constant or a free number): what the tests compare with the
// speed asked for. Its own file, as the kernel's termios2 header clashes
// with <termios.h>.
#pragma once

// The output speed of the terminal `fd`; -1 when it cannot be read.
long OutputSpeedOf(int fd);
