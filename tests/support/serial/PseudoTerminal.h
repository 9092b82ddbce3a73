// A pseudo-terminal standing in for a serial line: the code under test opens
// the slave side as its port, the test plays the machine on the master side,
// byte for byte.
//
// The fixture keeps its own descriptor on the slave (set to raw mode, never
// read), so the master never sees a hang-up when the port under test closes
// and reopens; closing the master (HangUp) is what makes the device vanish.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

class PseudoTerminal {
public:
    // Opens the pair; a failure shows as an empty SlavePath() and a gtest failure.
    PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal();

    // The slave device file (/dev/pts/N): what a port link points at.
    const std::string& SlavePath() const { return slavePath_; }
    int MasterFd() const { return master_; }
    int SlaveFd() const { return slave_; }

    // The machine sends: every byte goes to the port's input. True when all went.
    bool Send(std::string_view bytes);
    // What the port wrote: up to `count` bytes, waiting at most `limit` for them.
    std::string Receive(std::size_t count, std::chrono::milliseconds limit);
    // What the port wrote, up to and including the first CR; what came when
    // `limit` passes without a CR.
    std::string ReceiveLine(std::chrono::milliseconds limit);
    // Everything the port wrote that arrives before `quiet` passes with nothing.
    std::string ReceiveAll(std::chrono::milliseconds quiet);

    // Waits until exactly `count` bytes wait on the port's side (sent by Send
    // and not yet read by the port). The kernel moves them across a little
    // later, so tests wait for this before they look at the port's queue.
    bool WaitInputQueued(std::size_t count, std::chrono::milliseconds limit);

    // Stops (and resumes) the port's output, as a line held by flow control:
    // the port's writes then cannot finish.
    void StopPortOutput();
    void ResumePortOutput();

    // The line settings the port left on the device.
    termios PortSettings() const;

    // Closes the master: the port's device hangs up, as an unplugged adapter.
    void HangUp();
    bool HungUp() const { return master_ < 0; }

private:
    // Reads one batch from the master into received_; false when nothing came in time.
    bool Pull(std::chrono::milliseconds limit);

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string received_;  // read from the master beyond a line handed out
};
