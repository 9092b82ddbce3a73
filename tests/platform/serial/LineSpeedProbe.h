// Reads a terminal's speeds in bits per second, whatever form they were set
// in (a termios constant or a free number): what the tests compare with the
// speed asked for. Its own file, as the kernel's termios2 header clashes
// with <termios.h>.
#pragma once

// The send (output) and receive (input) speed of the terminal `fd`, as the
// kernel reports them; -1 when they cannot be read.
struct LineSpeeds {
    long Send = -1;
    long Receive = -1;
};

LineSpeeds SpeedsOf(int fd);
