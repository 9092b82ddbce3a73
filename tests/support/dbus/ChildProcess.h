// A child program for the bus fixtures, tied to the test: it gets SIGKILL when
// the test process dies (so a crashed test leaves no daemon holding its
// output pipes), and SIGTERM and a wait when the object goes. Standard input
// and output are pipes the object keeps; standard error is the test's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts `program` with `arguments`; Running() tells whether it started.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Running() const { return pid_ > 0; }
    // Sends `signal` to it (SIGSTOP, SIGCONT: a daemon that stalls).
    void Signal(int signal);
    // The next whole line of its output, waiting at most `limit`; "" when none came.
    std::string ReadLine(std::chrono::milliseconds limit);
    // Whole lines that have arrived by now; never waits.
    std::vector<std::string> TakeLines();
    // Writes a line to its input. True when it went.
    bool WriteLine(const std::string& line);

private:
    bool ReadAvailable(int waitMs);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};
