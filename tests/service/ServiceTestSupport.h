// Test helpers for the service program: a temporary folder, the built
// program run as a child process, and a datagram socket that plays systemd's
// notification socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/server/UploadStep.h"

namespace servicetest {

using namespace std::chrono_literals;

// Generous: the tests also run under sanitizers on a loaded machine.
inline constexpr std::chrono::seconds Deadline{30};

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);
// The files in `folder` whose names end in `ending` (and are longer); none
// when the folder cannot be read.
std::size_t CountEndingIn(const std::filesystem::path& folder, const std::string& ending);
// Waits until `condition` holds or the deadline has passed.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = Deadline);

// The built programs, run by the tests from a folder of the test process's
// own: a program's own folder is where it falls back to for Settings.ini,
// the window's lock and the kept results, and the build folder is shared by
// every test running at once (and by `make run`).
std::filesystem::path ServiceProgram();
std::filesystem::path DesktopProgram();

// Settings.ini under a common documents folder, where the programs look for
// it first (the folders are made).
std::filesystem::path SettingsFileIn(const std::filesystem::path& documents);
// That file, pointing the programs at a test server with the account "gym".
void WriteServerSettings(const std::filesystem::path& documents, const std::string& address,
                         const std::string& password, const std::string& caFile);
// A child's environment gets this process's sanitizer options and time zone.
void PassTestEnvironment(std::map<std::string, std::string>& env);
// The environment of the service program run as a child of an end-to-end
// test: its trace folder and common documents ("trace", "docs") in `root`,
// the test's device tree and notify socket, and the test's sanitizer
// settings.
std::map<std::string, std::string> ServiceEnvironment(const std::filesystem::path& root, const std::string& devRoot,
                                                      const std::string& sysfsRoot, const std::string& notifySocket);
// For a child program with ThreadSanitizer suppressions of its own (`more`):
// a file in `folder` holding them and those TSAN_OPTIONS already names (the
// list `make tsan` passes), named in env's TSAN_OPTIONS in their place.
void AddTsanSuppressions(std::map<std::string, std::string>& env, const std::filesystem::path& folder,
                         const std::string& more);

// systemd's own reading of a unit file: `systemd-analyze <args> <unit>`, its
// standard output and error together. False (with `output` saying why) when
// the tool cannot run here.
struct AnalyzeResult {
    int exitCode = -1;
    std::string output;
};
bool SystemdAnalyze(const std::vector<std::string>& args, const std::filesystem::path& unit, AnalyzeResult& result);
// The "Overall exposure level" that `systemd-analyze security --offline=yes`
// gives the unit; negative when it cannot be had (output in `why`).
double SecurityExposure(const std::filesystem::path& unit, std::string& why);

// CPU time (user and system) a process has used so far.
std::chrono::milliseconds ProcessCpu(pid_t pid);

struct ExitStatus {
    bool exited = false;  // ended normally (not by a signal)
    int code = -1;
    int signal = 0;
};

// A command line a program answers at once and ends: its arguments, the
// exit code, and a part of what standard output and error hold ("" for
// nothing at all).
struct CommandLineCase {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
};
void PrintTo(const CommandLineCase& c, std::ostream* out);
// A program's end against the case: it exited with the case's code, and its
// output and error hold what the case says.
void ExpectAnswered(const CommandLineCase& c, const ExitStatus& status, const std::string& out,
                    const std::string& err);

class ChildProcess {
public:
    // Runs `program` with `args` and exactly the environment `env`; standard
    // output and error go to files in `outputFolder`, standard error to
    // `errorFd` instead when one is given.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& outputFolder,
                 int errorFd = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    void Signal(int signal);
    // False when the child has not ended within the limit.
    bool WaitForExit(ExitStatus& status, std::chrono::milliseconds limit = Deadline);
    std::string Out() const { return ReadFile(outPath_); }
    std::string Err() const { return ReadFile(errPath_); }

private:
    pid_t pid_ = -1;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
};

// True once process `pid` blocks SIGTERM: the programs block their stop
// signals first thing (to read them themselves), so a signal sent from then
// on is the program's to handle, not the default action's.
bool StopSignalsBlocked(pid_t pid);

// A datagram socket bound in a folder, to be given as NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& folder);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Address() const { return address_; }
    // Reads datagrams until one holds `text` as a line or the limit passes.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds limit = Deadline);
    // Every datagram received so far.
    const std::vector<std::string>& Messages() const { return messages_; }
    // Reads what has arrived, without waiting.
    void Drain();

private:
    bool HasLine(const std::string& text) const;
    int fd_ = -1;
    std::string address_;
    std::vector<std::string> messages_;
};

// A result of the bike exercise `visitActivity` of visit `visit` as an ended
// program kept it, acknowledged now (machine 0101 on ttyUSB0).
UploadStep EndedProgramsStep(int visitActivity, int visit, const std::string& body);

}  // namespace servicetest
