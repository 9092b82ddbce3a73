/*
 * Starts a program with its standard input and output on pipes, and exchanges lines with it. The
 * constructor forks and execs; if a pipe or the fork fails, the pipes it made are closed and pid_
 * stays -1, so Running() is false and every reader and writer gives false or nothing.
 * ReadAvailable polls the output pipe and appends what arrives to buffered_, which ReadLine and
 * TakeLines cut at newlines, keeping a partial last line for a later call. The destructor closes
 * both pipes first, then sends SIGTERM and reaps the child.
 */
#include "tests/support/dbus/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these ends out of any program started by exec; dup2 does not copy the flag,
    // so only the copies made onto descriptors 0 and 1 survive execv.
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    std::vector<char*> argv;
    // argv is built before fork so the child needs no allocation; its pointers point into program
    // and arguments, which outlive the execv call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether this process died before prctl took effect.
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If this process died between fork and prctl, no death signal would come; the child has
        // then been reparented, getppid differs, and it quits.
        if (getppid() != parent) _exit(127);
        // The stop signal the destructor sends must reach the child, whatever
        // this process blocks.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored SIGTERM would survive execv; the default lets the destructor's SIGTERM end
        // the program.
        signal(SIGTERM, SIG_DFL);
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        // execv returns only on failure; the child then ends with status 127.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent closes the child's ends so that reads of output_ see end of file once the child
    // exits, and the child sees end of input once input_ is closed.
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return;
    }
    pid_ = pid;
    input_ = toChild[1];
    output_ = fromChild[0];
}

void ChildProcess::Signal(int signal)
{
    if (pid_ > 0) kill(pid_, signal);
}

ChildProcess::~ChildProcess()
{
    // Closing input_ first gives the child end of input before SIGTERM; waitpid then blocks until
    // it has ended, leaving no zombie.
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool ChildProcess::ReadAvailable(int waitMs)
{
    if (output_ < 0) return false;
    pollfd p{output_, POLLIN, 0};
    // A timeout, a poll error, or waitMs of 0 with nothing ready all give false.
    if (poll(&p, 1, waitMs) <= 0) return false;
    std::array<char, 512> buffer{};
    const ssize_t n = read(output_, buffer.data(), buffer.size());
    // A read of 0 is end of file: the child has closed its output or exited.
    if (n <= 0) return false;
    buffered_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass polls only for the time left, e.g. a 20000 ms limit with 150 ms spent leaves 19850
    // ms; a partial line read before the deadline stays in buffered_.
    while (buffered_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadAvailable(static_cast<int>(left.count()))) return {};
    }
    const std::size_t end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
}

std::vector<std::string> ChildProcess::TakeLines()
{
    // Drains whatever is ready without waiting; the loop ends at the first poll that finds
    // nothing.
    while (ReadAvailable(0)) {
    }
    std::vector<std::string> lines;
    // A trailing piece without a newline stays buffered for a later call.
    for (std::size_t end; (end = buffered_.find('\n')) != std::string::npos;) {
        lines.push_back(buffered_.substr(0, end));
        buffered_.erase(0, end + 1);
    }
    return lines;
}

bool ChildProcess::WriteLine(const std::string& line)
{
    if (input_ < 0) return false;
    const std::string text = line + "\n";
    // A partial write counts as failure.
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}
