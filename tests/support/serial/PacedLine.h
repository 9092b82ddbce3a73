// A machine's bytes at the line's real speed: each byte reaches the port's
// side of a pseudo-terminal at its own time on a line of the given speed
// (one start, eight data and one stop bit), not all at once as a write of a
// whole frame would. Pauses of the machine's own come between pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/serial/PseudoTerminal.h"

class PacedLine {
public:
    // Bits on the line per byte: start, eight data bits, stop.
    static constexpr int BitsPerByte = 10;

    PacedLine(PseudoTerminal& pty, int baud) : pty_(pty), baud_(baud) {}

    // How long these many bytes take on a line of this speed.
    static std::chrono::microseconds Duration(std::size_t bytes, int baud);

    // Sends the bytes one at a time, each at its time; returns once the last
    // is sent. True when every byte went.
    bool Send(std::string_view bytes);

    // One piece of a machine's frame and the machine's pause after it.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pauseAfter{0};
    };
    // Sends the pieces in order, each paced, with their pauses.
    bool Send(const std::vector<Piece>& pieces);

    int Baud() const { return baud_; }

private:
    PseudoTerminal& pty_;
    int baud_;
};
