// Temporary folders, child processes and the notification socket of the
// service tests.
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/settings_model/Settings.h"

namespace servicetest {

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-service-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Reads the whole file byte for byte, with no newline translation. A file that cannot be opened
// gives an empty string rather than an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any earlier content. The stream's state is not checked, so a failed open or write goes
// unreported.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Counts the entries directly in the folder whose names end in the given text but are longer than
// it. With ending ".tmp", "a.tmp" counts and ".tmp" alone does not. A missing folder or a read
// error ends the count early instead of throwing.
std::size_t CountEndingIn(const std::filesystem::path& folder, const std::string& ending) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The bool converts to 0 or 1, so each matching name adds exactly one.
        count += name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
    }
    return count;
}

// Polls the condition every 10 ms until it holds or the limit passes. Even with a zero limit, the
// condition is evaluated at least twice.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            // One last check after the deadline, so a condition that became true during the final
            // sleep still counts as met.
            return condition();
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

namespace {

// The built programs as this test process runs them: hard links (copies
// where the temporary folder lies on another file system) in a folder of
// the process's own, removed at its end.
class PrivatePrograms {
public:
    ~PrivatePrograms() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    // Makes the folder on the first call, under the lock, so concurrent callers share one folder.
    // After that, each built program is linked or copied there once. Later calls reuse the
    // existing entry without comparing it to the built file again.
    std::filesystem::path Of(const std::filesystem::path& built) {
        std::scoped_lock lock(mutex_);
        if (folder_.empty()) {
            const char* base = std::getenv("TMPDIR");
            std::string pattern =
                std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-programs-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed");
            }
            folder_ = pattern;
        }
        const std::filesystem::path mine = folder_ / built.filename();
        if (!std::filesystem::exists(mine)) {
            std::error_code linked;
            std::filesystem::create_hard_link(built, mine, linked);
            // A hard link fails across file systems, so a plain copy is made instead. Failure of
            // that copy throws.
            if (linked) {
                std::filesystem::copy_file(built, mine);
            }
        }
        return mine;
    }

private:
    std::mutex mutex_;
    std::filesystem::path folder_;
};

std::filesystem::path PrivateProgram(const std::filesystem::path& relative) {
    // The function-local static is created on first use and destroyed at process exit, which
    // removes the folder along with every linked program.
    static PrivatePrograms programs;
    return programs.Of(std::filesystem::path(KELVO_BINARY_DIR) / relative);
}

}  // namespace

std::filesystem::path ServiceProgram() { return PrivateProgram("service/Kelvo_Quintar_Interface_Service"); }

std::filesystem::path DesktopProgram() { return PrivateProgram("desktop/Kelvo_Quintar_Interface"); }

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.what; }

// Checks that the child ended by exit, not by a signal, with the case's code. For each stream, an
// empty expected text demands empty output. Otherwise the expected text must appear somewhere in
// the output, which is printed when it does not.
void ExpectAnswered(const CommandLineCase& c, const ExitStatus& status, const std::string& out,
                    const std::string& err) {
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, c.code) << err;
    for (const auto& [wanted, got] : {std::pair{c.out, &out}, std::pair{c.err, &err}}) {
        if (*wanted == '\0') {
            EXPECT_EQ(*got, "");
        } else {
            EXPECT_NE(got->find(wanted), std::string::npos) << *got;
        }
    }
}

// Creates the nested settings folders if needed; a failure throws. It returns the settings file's
// path without creating the file.
std::filesystem::path SettingsFileIn(const std::filesystem::path& documents) {
    const std::filesystem::path folder = documents / kSettingsCompanyFolder / kSettingsProductFolder;
    std::filesystem::create_directories(folder);
    return folder / kSettingsFileName;
}

void WriteServerSettings(const std::filesystem::path& documents, const std::string& address,
                         const std::string& password, const std::string& caFile) {
    // The settings text is a fixed section with a fixed user name and greeting. Only the address,
    // password and certificate file vary.
    WriteFile(SettingsFileIn(documents), "[Settings]\nAddress=" + address + "\nAuthUsername=gym\nAuthPassword=" +
                                             password + "\nGreeting=Hi\nCaCertificateFile=" + caFile + "\n");
}

// Copies the sanitizer options and TZ into the child's environment only when the test process has
// them set. Unset ones stay absent.
void PassTestEnvironment(std::map<std::string, std::string>& env) {
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        if (const char* value = std::getenv(passed)) {
            env[passed] = value;
        }
    }
}

std::map<std::string, std::string> ServiceEnvironment(const std::filesystem::path& root, const std::string& devRoot,
                                                      const std::string& sysfsRoot, const std::string& notifySocket) {
    // The child environment is built from scratch, so nothing else from the test process leaks in.
    // Trace and document folders live under root.
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"KELVO_TRACE_FOLDER", (root / "trace").string()},
        {"KELVO_COMMON_DOCUMENTS", (root / "docs").string()},
        {"KELVO_DEV_ROOT", devRoot},
        {"KELVO_SYSFS_ROOT", sysfsRoot},
        {"NOTIFY_SOCKET", notifySocket},
    };
    PassTestEnvironment(env);
    return env;
}

void AddTsanSuppressions(std::map<std::string, std::string>& env, const std::filesystem::path& folder,
                         const std::string& more) {
    // Indexing creates an empty TSAN_OPTIONS entry when none exists. The result then holds only
    // the new suppressions option.
    std::string& options = env["TSAN_OPTIONS"];
    std::string named;
    std::string kept;
    // Options are separated by ':' (a path with one would not work for the
    // sanitizer either).
    std::size_t at = 0;
    // The <= bound lets a final empty segment be visited. An empty string runs once with an empty
    // option and then stops at at == 1.
    while (at <= options.size()) {
        const std::size_t end = std::min(options.find(':', at), options.size());
        const std::string option = options.substr(at, end - at);
        if (option.rfind("suppressions=", 0) == 0) {
            // When several suppressions options appear, the last one wins. Only its file is merged
            // below.
            named = option.substr(std::string("suppressions=").size());
        } else if (!option.empty()) {
            kept += (kept.empty() ? "" : ":") + option;
        }
        at = end + 1;
    }
    const std::filesystem::path file = folder / "tsan-suppressions.txt";
    // Merges the earlier suppressions file, if any, ahead of the extra lines. For
    // "halt_on_error=1:suppressions=/a.txt", kept is "halt_on_error=1", and the options become
    // "halt_on_error=1:suppressions=<folder>/tsan-suppressions.txt".
    WriteFile(file, (named.empty() ? std::string() : ReadFile(named) + "\n") + more);
    options = kept + (kept.empty() ? "" : ":") + "suppressions=" + file.string();
}

// Returns false, with the reason in output, only when the tool cannot be run or the pipe fails to
// open. Otherwise it returns true whatever the tool's exit code. That code is stored, or -1 when
// the tool did not exit normally.
bool SystemdAnalyze(const std::vector<std::string>& args, const std::filesystem::path& unit, AnalyzeResult& result) {
    const std::string version = "systemd-analyze --version >/dev/null 2>&1";
    if (std::system(version.c_str()) != 0) {
        result.output = "systemd-analyze cannot run here (the Debian package systemd brings it)";
        return false;
    }
    // The unit's own folder and name come from the tests (no quote in them).
    std::string command = "systemd-analyze";
    for (const std::string& arg : args) {
        command += " " + arg;
    }
    // Arguments are joined without quoting. Only the unit path is single-quoted, and stderr is
    // merged into the captured output.
    command += " '" + unit.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        result.output = "popen failed";
        return false;
    }
    result.output.clear();
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

// Returns -1 with a reason on failure. Otherwise it returns the number after the first ": " that
// follows the marker. For "Overall exposure level for x.service: 2.1 OK" the result is 2.1.
double SecurityExposure(const std::filesystem::path& unit, std::string& why) {
    AnalyzeResult result;
    if (!SystemdAnalyze({"security", "--offline=yes"}, unit, result)) {
        why = result.output;
        return -1;
    }
    const std::string marker = "Overall exposure level for ";
    const std::size_t at = result.output.find(marker);
    const std::size_t colon = at == std::string::npos ? at : result.output.find(": ", at);
    if (colon == std::string::npos) {
        why = "no exposure level in: " + result.output;
        return -1;
    }
    return std::strtod(result.output.c_str() + colon + 2, nullptr);
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::filesystem::path& outputFolder,
                           int errorFd)
    : outPath_(outputFolder / "stdout.txt"), errPath_(outputFolder / "stderr.txt") {
    // The string vectors must outlive posix_spawn because argv and envp point into their buffers.
    std::vector<std::string> argStrings;
    argStrings.push_back(program.string());
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Entries come out sorted by key, since the environment is a std::map.
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : env) {
        envStrings.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin reads /dev/null. Stdout always goes to stdout.txt. Stderr goes to the given descriptor
    // when one is passed, otherwise to stderr.txt.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errorFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    // The child starts with no signal blocked and the default action for the
    // signals the tests send or provoke, whatever the test runner does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) {
        // A failed spawn leaves pid_ at -1, so Signal, WaitForExit and the destructor do nothing.
        pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

// A child still running is killed and reaped here, so no zombie outlives the object. After a
// successful WaitForExit, pid_ is -1 and this is skipped.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

// Reaps the child with non-blocking waitpid polls. On timeout, pid_ is kept so the child can still
// be waited on or killed. On success, pid_ is cleared and the status is split into exit code or
// terminating signal.
bool ChildProcess::WaitForExit(ExitStatus& status, std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return false;
    }
    int raw = 0;
    const bool ended = WaitUntil(
        [&] {
            const pid_t done = waitpid(pid_, &raw, WNOHANG);
            return done == pid_;
        },
        limit);
    if (!ended) {
        return false;
    }
    pid_ = -1;
    status.exited = WIFEXITED(raw);
    status.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return true;
}

// Reads the hex SigBlk mask from /proc and reports SIGTERM's bit, which for signal n is bit n-1.
// SIGTERM 15 gives mask 0x4000. It returns false when the process or the field cannot be read.
bool StopSignalsBlocked(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string field = "SigBlk:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            const unsigned long long blocked = std::strtoull(line.c_str() + field.size(), nullptr, 16);
            return (blocked >> (SIGTERM - 1) & 1u) != 0;
        }
    }
    return false;
}

NotifySocket::NotifySocket(const std::filesystem::path& folder) {
    address_ = (folder / "notify.sock").string();
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The check leaves room for the terminating NUL, which the memcpy copies along with the path.
    if (address_.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("socket path too long");
    }
    std::memcpy(addr.sun_path, address_.c_str(), address_.size() + 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot bind the notification socket");
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Reads datagrams without blocking until recv fails, which happens when none are queued. Each
// datagram becomes one stored message, and messages are never discarded.
void NotifySocket::Drain() {
    for (;;) {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
}

// Matches whole lines only. A message "READY=1\nSTATUS=x" matches "READY=1", but "READY=10" does
// not.
bool NotifySocket::HasLine(const std::string& text) const {
    for (const std::string& message : messages_) {
        std::istringstream lines(message);
        std::string line;
        while (std::getline(lines, line)) {
            if (line == text) {
                return true;
            }
        }
    }
    return false;
}

// Lines received before the call still count, since Drain only appends. Between checks, poll
// sleeps until a datagram arrives or at most 100 ms, never past the deadline.
bool NotifySocket::WaitForLine(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Drain();
        if (HasLine(text)) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p {fd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

// Card, machine and port are fixed. For visitActivity 7 and visit 3, the activity path is "7/".
// The time comes from WallClockMs and the order from NextUploadOrder.
UploadStep EndedProgramsStep(int visitActivity, int visit, const std::string& body) {
    UploadStep step;
    step.What = "card 1a2b3c4d at machine 0101, visit activity " + std::to_string(visitActivity) + " of visit " +
                std::to_string(visit);
    step.ActivityPath = std::to_string(visitActivity) + "/";
    step.ActivityBody = body;
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    step.AcknowledgedAtMs = WallClockMs();
    step.Order = NextUploadOrder();
    return step;
}

// Returns user plus system CPU time from /proc/<pid>/stat, or 0 when the line cannot be read.
std::chrono::milliseconds ProcessCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name sits in parentheses and may contain spaces or ')'. Splitting after the last
    // ')' makes the next field number 3.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::chrono::milliseconds(0);
    }
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    long long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14 || number == 15) {  // utime, stime
            ticks += std::stoll(field);
        }
    }
    // Converts clock ticks to milliseconds. 250 ticks at 100 ticks per second give 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace servicetest
