// The machine's end of a serial line in the end-to-end tests: a pseudo-terminal
// master read line by line (each line up to and including its CR) while the
// test waits, and the frames of the bike exercise of GymServerScript.h, byte
// for byte as they go over the line.
//
// The waiting is given: an in-process test runs its main loop while it waits
// (RunningMainLoop), a test of a child process just polls (Polling).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/serial/PseudoTerminal.h"

namespace machine {

// Waits until the condition holds or the limit passes; the condition's last value.
using Waiter = std::function<bool(const std::function<bool()>& condition, std::chrono::milliseconds limit)>;
Waiter RunningMainLoop();
// Looks every `step`: a test that acts the moment a line comes (a kill
// right after an acknowledgement) looks often.
Waiter Polling(std::chrono::milliseconds step = std::chrono::milliseconds(10));

class MachineLine {
public:
    MachineLine(PseudoTerminal& pty, Waiter wait) : pty_(pty), wait_(std::move(wait)) {}

    // The machine sends these bytes.
    bool Send(const std::string& bytes) { return pty_.Send(bytes); }
    // Waits until this line has come (at any time so far).
    bool WaitForLine(const std::string& line, std::chrono::milliseconds limit);
    // Waits until `count` lines have come.
    bool WaitForLines(std::size_t count, std::chrono::milliseconds limit);
    // What has come so far, without waiting.
    const std::vector<std::string>& Lines();
    std::size_t Count(const std::string& line);
    void Clear();

private:
    void Gather();

    PseudoTerminal& pty_;
    Waiter wait_;
    std::vector<std::string> lines_;
    std::string partial_;
};

// The identification request as it reaches a machine.
inline const std::string kIdentificationRequest = "$01VB73\r";

// Identification replies announcing protocol 2 and 3.
inline const std::string kIdentificationReply2 = "$01I000002\r";
inline const std::string kIdentificationReply3 = "$01I000003\r";

// Anna (card 1a2b3c4d, 75 kg) at the bike at address 01 (machine type 01,
// machine key "0101"), greeting "Hi".
struct BikeExchange {
    int Protocol;
    std::string IdentificationReply;
    std::string Login;
    std::string Reply;  // the login reply on the line, checksum in place
    std::string Result;
    std::string Ack;
};

// For test names and failure messages.
inline void PrintTo(const BikeExchange& exchange, std::ostream* out) {
    *out << "protocol " << exchange.Protocol << " login " << exchange.Login.substr(0, exchange.Login.size() - 1);
}

// Protocol 2: card field 4D3C2B1A at 6-13, machine type at 14-15.
inline const BikeExchange kAnnaProtocol2{
    2,
    kIdentificationReply2,
    "$01L204D3C2B1A0100\r",
    "$01P204D3C2B1A004B00M07Hi AnnaS068000000501143C0601143C0601143C0690000700FF000000"
    "T0310001E28000529003C5B\r",
    // Total time 18 tens of seconds (the whole programme), average pulse 120,
    // two data points.
    "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r",
    "$01A204D3C2B1A0066\r",
};

// Protocol 3: second field 00 at 6-7, card field 0000004D3C2B1A at 8-21,
// machine type at 22-23; total time in seconds.
inline const BikeExchange kAnnaProtocol3{
    3,
    kIdentificationReply3,
    "$01L20000000004D3C2B1A010000\r",
    "$01P20230000004D3C2B1A004B00M07Hi AnnaS068000000501143C0601143C0601143C0690000700FF000000"
    "T0310001E28000529003C5A\r",
    "$01R20000000004D3C2B1A0100T020800B4330078X02001E78325A003C7A345800\r",
    "$01A20000000004D3C2B1A0066\r",
};

// Bo (card 5e6f7a8b, 80 kg) at a second bike on the same line, address 02
// (machine key "0102"), protocol 2.
inline const BikeExchange kBoProtocol2{
    2,
    kIdentificationReply2,
    "$02L208B7A6F5E0100\r",
    "$02P208B7A6F5E005000M05Hi BoS068000000501143C0601143C0601143C0690000700FF000000"
    "T0310001E28000529003C28\r",
    "$02R208B7A6F5E01T02080012330078X02001E78325A003C7A345800\r",
    "$02A208B7A6F5E0069\r",
};

// A protocol-2 result frame of the bike exercise with another average pulse
// (hexadecimal, the four characters before the data-point block): a result
// of its own, byte for byte another than the machine's copy of the first.
std::string WithAveragePulse(const std::string& result, int pulse);

}  // namespace machine
