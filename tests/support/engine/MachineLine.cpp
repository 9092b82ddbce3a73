// The machine's end of a line, read while the test waits (see the header).
#include "tests/support/engine/MachineLine.h"

#include <algorithm>
#include <thread>

#include "platform/messages/Messages.h"

namespace machine {

namespace {

// Most bytes taken off the line in one go.
constexpr std::size_t kChunk = 65536;

}  // namespace

Waiter RunningMainLoop() {
    // Takes the condition's result from ProcessMessagesUntil, which runs the main loop until the
    // condition holds or the limit passes.
    return [](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        return ProcessMessagesUntil(condition, limit);
    };
}

Waiter Polling(std::chrono::milliseconds step) {
    return [step](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        // The deadline is fixed once, so the time the condition takes counts against the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) {
                // One more look after the deadline, so a condition that came true during the last
                // sleep still counts.
                return condition();
            }
            std::this_thread::sleep_for(step);
        }
        return true;
    };
}

void MachineLine::Gather() {
    // With a zero timeout this takes at most kChunk bytes already there and never blocks.
    partial_ += pty_.Receive(kChunk, std::chrono::milliseconds(0));
    // Each CR ends a line, kept with its CR; bytes after the last CR wait in partial_. "$01A\r$0"
    // gives the line "$01A\r" and leaves "$0".
    for (std::size_t cr = partial_.find('\r'); cr != std::string::npos; cr = partial_.find('\r')) {
        lines_.push_back(partial_.substr(0, cr + 1));
        partial_.erase(0, cr + 1);
    }
}

bool MachineLine::WaitForLine(const std::string& line, std::chrono::milliseconds limit) {
    return wait_(
        [&] {
            Gather();
            // The line must include its CR, as Gather keeps it.
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        },
        limit);
}

bool MachineLine::WaitForLines(std::size_t count, std::chrono::milliseconds limit) {
    return wait_(
        [&] {
            Gather();
            return lines_.size() >= count;
        },
        limit);
}

const std::vector<std::string>& MachineLine::Lines() {
    Gather();
    return lines_;
}

std::size_t MachineLine::Count(const std::string& line) {
    Gather();
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void MachineLine::Clear() {
    Gather();
    // Gathering first drops the lines already arrived as well; an unfinished line stays in
    // partial_ and completes later.
    lines_.clear();
}

std::string WithAveragePulse(const std::string& result, int pulse) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string changed = result;
    // The data-point block starts at the first 'X' after the first 'T'; a frame without one is
    // returned unchanged.
    const std::size_t points = changed.find('X', changed.find('T'));
    // Fewer than four characters before the 'X' would run the index below zero.
    if (points == std::string::npos || points < 4) {
        return changed;
    }
    for (int i = 0; i < 4; ++i) {
        // Lowest digit last: pulse 120 (0x78) writes "0078" into the four places before the 'X'.
        changed[points - 1 - static_cast<std::size_t>(i)] = kHex[(pulse >> (4 * i)) & 0xF];
    }
    return changed;
}

}  // namespace machine
