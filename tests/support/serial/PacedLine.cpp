#include "tests/support/serial/PacedLine.h"

#include <thread>

std::chrono::microseconds PacedLine::Duration(std::size_t bytes, int baud) {
    const long long bits = static_cast<long long>(bytes) * BitsPerByte;
    return std::chrono::microseconds(baud > 0 ? bits * 1'000'000 / baud : 0);
}

bool PacedLine::Send(std::string_view bytes) {
    // Each byte at its own time from the start, so that the pace holds over
    // the frame however long one write or one sleep takes.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::this_thread::sleep_until(start + Duration(i, baud_));
        if (!pty_.Send(bytes.substr(i, 1))) {
            return false;
        }
    }
    std::this_thread::sleep_until(start + Duration(bytes.size(), baud_));
    return true;
}

bool PacedLine::Send(const std::vector<Piece>& pieces) {
    for (const Piece& piece : pieces) {
        if (!Send(piece.bytes)) {
            return false;
        }
        std::this_thread::sleep_for(piece.pauseAfter);
    }
    return true;
}
