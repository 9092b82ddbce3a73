// Unit file writing and the systemctl calls of installation and removal.
#include "platform/service/UnitInstaller.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/service/ServiceManager.h"
#include "platform/service/TraceFile.h"
#include "platform/text/Text.h"

// Handed to posix_spawnp, so systemctl runs with this process's environment.
extern char** environ;

namespace svc {
namespace {

// Used when UNIT_FOLDER_VARIABLE is unset or empty.
constexpr const char* DEFAULT_UNIT_FOLDER = "/etc/systemd/system";
constexpr const char* UNIT_SUFFIX = ".service";
constexpr const char* SYSTEMCTL = "systemctl";
// Readable by everyone, so systemd can read the unit; CreateService sets it again with fchmod so
// the umask cannot narrow it.
constexpr mode_t UNIT_FILE_MODE = 0644;
// The mode for the folders CreateService makes from createFolders.
constexpr mode_t CREATED_FOLDER_MODE = 0755;
// The open descriptors the unit allows (LimitNOFILE=), soft and hard.
constexpr unsigned OPEN_FILES_LIMIT = 65536;
// The settings' company folder in the common documents folder.
constexpr const char* SETTINGS_COMPANY_FOLDER = "KELVO";
// The variables that name the folders the program writes.
constexpr const char* FOLDER_VARIABLES[] = {kTraceFolderVariable, kCommonDocumentsVariable};

// systemd's sandbox, as the program needs it: see the header.
constexpr const char* SANDBOX_LINES =
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectHostname=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH\n"
    "UMask=0027\n";

// Only C0 controls and DEL count; bytes from 0x80 up pass, so UTF-8 text is accepted. A newline
// would let a value start a unit line of its own.
bool HasControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A service name becomes a file name: only the characters systemd allows in
// unit names.
bool IsUnitName(std::string_view name) {
    // An empty name would give the bare file name ".service".
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        // ASCII only: "my-svc@1" passes, while "my svc" fails at the space and any non-ASCII byte
        // fails too.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.' || c == '@' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Runs systemctl with the arguments; the child gets the default signal mask
// and dispositions, whatever this process has blocked.
ScmResult RunSystemctl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = SYSTEMCTL;
    argv.push_back(program.data());
    // Copied because argv needs char*, which a const string's data() does not give; copies and
    // program live until the call returns, outlasting the spawn.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    // The empty mask undoes BlockStopSignals in the child; without it systemctl would start with
    // the stop signals blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    // SIGPIPE is reset too, because an ignored disposition survives exec.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Used only in messages; the arguments are joined unquoted.
    std::string commandText = SYSTEMCTL;
    for (const std::string& arg : args) {
        commandText += " " + arg;
    }

    pid_t pid = 0;
    // posix_spawnp searches PATH for systemctl and returns its error instead of setting errno.
    const int spawnError = posix_spawnp(&pid, SYSTEMCTL, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (spawnError != 0) {
        return ScmResult::Failure(spawnError, commandText + " could not be run: " + SysErrorMessage(spawnError));
    }
    int status = 0;
    // Interrupted waits are retried; any other error leaves the child's status unknown.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            const int code = errno;
            return ScmResult::Failure(code, commandText + " could not be waited for: " + SysErrorMessage(code));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return ScmResult::Success();
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return ScmResult::Failure(code, commandText + " failed with exit status " + std::to_string(code));
    }
    // A status that is neither an exit nor a signal gives signal 0; SIGKILL (9) gives code 137,
    // 128 plus the signal number as shells report it.
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return ScmResult::Failure(128 + signal, commandText + " ended by signal " + std::to_string(signal));
}

// Only these start types get an [Install] section and an enable call; any other leaves the unit
// installed but not enabled.
bool StartsAutomatically(std::uint32_t startType) {
    return startType == SERVICE_AUTO_START || startType == SERVICE_BOOT_START ||
           startType == SERVICE_SYSTEM_START;
}

// Loops over partial writes; fsync before Success, so a unit reported written is on disk when
// daemon-reload reads it.
ScmResult WriteWholeFile(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ScmResult::OsError(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) {
        return ScmResult::OsError(errno);
    }
    return ScmResult::Success();
}

constexpr const char* UNIT_FOLDER_VARIABLE = "KELVO_UNIT_FOLDER";

// Quoting for messages only; text that goes into the unit uses QuoteUnitPath.
std::string Quoted(const std::string& path) { return "\"" + ControlsMasked(path) + "\""; }

// The unit folder and where it came from, for a message about it.
std::string UnitFolderText(bool sentenceStart = false) {
    // Read only to say in the message that a variable named the folder; UnitFolder reads it again.
    const char* variable = std::getenv(UNIT_FOLDER_VARIABLE);
    std::string text = std::string(sentenceStart ? "The" : "the") + " unit folder " + Quoted(UnitFolder());
    if (variable != nullptr && *variable != '\0') {
        text += std::string(" (named by ") + UNIT_FOLDER_VARIABLE + ")";
    }
    return text;
}

// What to do when `path` could not be made, written or removed.
std::string PathAdvice(int code, const std::string& path) {
    // Access errors advise running as root, a read-only file system is named as such, and any
    // other code just names the path.
    switch (code) {
    case EACCES:
    case EPERM:
        return "This user may not change " + Quoted(path) + ": run the program as root (sudo).";
    case EROFS:
        return Quoted(path) + " is on a read-only file system.";
    default:
        return "It concerns " + Quoted(path) + ".";
    }
}

// A failure of a systemctl call, with what was done before it.
ScmResult SystemctlFailed(ScmResult failed, std::string done) {
    // Replaces any advice the failure carried with what had already been done or undone.
    failed.advice = std::move(done);
    return failed;
}

}  // namespace

ScmResult ScmResult::OsError(int code, std::string advice) {
    std::ostringstream text;
    // message holds the code and the system's text for it; advice stays separate for the caller.
    text << "System Error.  Code: " << code << ".\n" << SysErrorMessage(code);
    return ScmResult{false, code, text.str(), std::move(advice)};
}

ScmResult ScmResult::Failure(int code, std::string message, std::string advice) {
    return ScmResult{false, code, std::move(message), std::move(advice)};
}

std::string UnitFolder() {
    // An empty value counts as unset, as in TraceFolder.
    const char* folder = std::getenv("KELVO_UNIT_FOLDER");
    return folder != nullptr && *folder != '\0' ? std::string(folder) : std::string(DEFAULT_UNIT_FOLDER);
}

// L"abc" gives "abc.service".
std::string UnitName(const std::wstring& serviceName) { return WideToUtf8(serviceName) + UNIT_SUFFIX; }

std::string UnitFilePath(const std::wstring& serviceName) { return UnitFolder() + "/" + UnitName(serviceName); }

std::string ProgramPath() {
    // readlink does not terminate the text; a result that fills all 4096 bytes may be cut short,
    // so it returns empty as on failure.
    std::string buffer(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return {};
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

bool IsUnitPath(const std::string& path) {
    // Relative paths are refused, as are quotes and backslashes, because QuoteUnitPath escapes
    // only percent signs.
    if (path.empty() || path.front() != '/' || HasControlCharacter(path) ||
        path.find_first_of("\"'\\") != std::string::npos) {
        return false;
    }
    // Invalid UTF-8 does not survive the round trip (it becomes U+FFFD).
    return WideToUtf8(Utf8ToWide(path)) == path;
}

// Wraps in double quotes and doubles each percent sign, which systemd would read as a specifier:
// /opt/a%b becomes "/opt/a%%b".
std::string QuoteUnitPath(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        quoted += c;
        if (c == '%') {
            quoted += '%';
        }
    }
    quoted += '"';
    return quoted;
}

void AddProgramFolders(ServiceConfig& config) {
    // writableFolders become ReadWritePaths, createFolders are made by CreateService, and only
    // variables set in the installer's environment are passed on as Environment=, so the service
    // writes the folders the installer chose.
    config.writableFolders.push_back(TraceFolder());
    // Without a common documents folder no settings folder is added.
    if (const auto documents = CommonDocumentsFolder()) {
        const std::string settings = (*documents / SETTINGS_COMPANY_FOLDER).string();
        config.writableFolders.push_back(settings);
        config.createFolders.push_back(settings);
    }
    for (const char* variable : FOLDER_VARIABLES) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            config.environment.emplace_back(variable, value);
        }
    }
}

// Every check runs before any text is built, and text is assigned only on success, so a failure
// leaves the caller's string unchanged.
ScmResult BuildUnitFileText(const ServiceConfig& config, std::string& text) {
    const std::string name = WideToUtf8(config.name);
    const std::string description = WideToUtf8(config.displayName.empty() ? config.name : config.displayName);
    const std::string account = WideToUtf8(config.account);
    if (!IsUnitPath(config.binaryPath)) {
        return ScmResult::OsError(
            EINVAL, "The program's path " + Quoted(config.binaryPath) + " holds a character systemd cannot take in " +
                        "a unit (a quote, a backslash or a control character), or is not UTF-8: move the program " +
                        "to a folder whose path has none, and install from there.");
    }
    // An empty account passes and gives no User= line; a space is refused because User= takes one
    // name.
    if (!IsUnitName(name) || HasControlCharacter(description) || HasControlCharacter(account) ||
        account.find(' ') != std::string::npos) {
        return ScmResult::OsError(EINVAL, "The service's name or account cannot stand in a systemd unit.");
    }
    for (const std::string& folder : config.writableFolders) {
        if (!IsUnitPath(folder)) {
            return ScmResult::OsError(EINVAL, "The folder " + Quoted(folder) + " that the program writes holds a " +
                                                  "character systemd cannot take in a unit (a quote, a backslash " +
                                                  "or a control character), or is not UTF-8.");
        }
    }
    for (const auto& [variable, value] : config.environment) {
        // The variable name gets the unit-name check and the value must be an absolute path, since
        // both end up inside one quoted Environment= line.
        if (!IsUnitName(variable) || !IsUnitPath(value)) {
            return ScmResult::OsError(EINVAL, variable + "=" + Quoted(value) + " cannot be handed to the service " +
                                                  "in a systemd unit: name a folder whose path has no quote, " +
                                                  "backslash or control character.");
        }
    }
    std::ostringstream unit;
    unit << "[Unit]\n";
    unit << "Description=" << description << "\n";
    // A start at boot waits for the network instead of failing its first
    // server requests.
    unit << "Wants=network-online.target\n";
    unit << "After=network-online.target\n";
    for (const ServiceDependency& dependency : config.dependencies) {
        const std::string dependencyName = WideToUtf8(dependency.name);
        // A dependency whose name fails IsUnitName is left out as well.
        if (dependency.isGroup || !IsUnitName(dependencyName)) {
            continue;  // a load-order group has no systemd counterpart
        }
        // Requires keeps this unit from starting when the dependency fails to start; After orders
        // the start behind it.
        unit << "Requires=" << dependencyName << UNIT_SUFFIX << "\n";
        unit << "After=" << dependencyName << UNIT_SUFFIX << "\n";
    }
    unit << "\n[Service]\n";
    // With notify, systemd counts the service as started only once the program reports readiness.
    unit << "Type=notify\n";
    // Quoted, so spaces in the program's path survive.
    unit << "ExecStart=" << QuoteUnitPath(config.binaryPath) << "\n";
    unit << "Restart=on-failure\n";
    if (!account.empty()) {
        unit << "User=" << account << "\n";
    }
    // The serial ports belong to the dialout group.
    unit << "SupplementaryGroups=dialout\n";
    unit << "NoNewPrivileges=yes\n";
    // Each machine link holds a connection and a thread, up to 256 links a
    // port (one per machine address) and those kept past their port's close:
    // far beyond the default 1024 descriptors.
    unit << "LimitNOFILE=" << OPEN_FILES_LIMIT << "\n";
    for (const auto& [variable, value] : config.environment) {
        // The whole assignment is quoted: LOGS=/srv/a b becomes Environment="LOGS=/srv/a b".
        unit << "Environment=" << QuoteUnitPath(variable + "=" + value) << "\n";
    }
    unit << SANDBOX_LINES;
    // "-": a folder that does not exist is left out (trace files are written
    // only when their folder exists).
    for (const std::string& folder : config.writableFolders) {
        // The "-" goes inside the quotes, before the path.
        unit << "ReadWritePaths=" << QuoteUnitPath("-" + folder) << "\n";
    }
    if (StartsAutomatically(config.startType)) {
        unit << "\n[Install]\n";
        unit << "WantedBy=multi-user.target\n";
    }
    text = unit.str();
    return ScmResult::Success();
}

// Opens nothing: checks that the unit folder exists, is a folder and may be written and searched,
// each failure with advice of its own.
ScmResult OpenSCManager() {
    const std::string folder = UnitFolder();
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        const int code = errno;
        return ScmResult::OsError(code, code == ENOENT
                                            ? UnitFolderText(true) + " does not exist: is this a systemd system? " +
                                                  UNIT_FOLDER_VARIABLE + ", when set, must name a folder systemd " +
                                                  "reads units from."
                                            : "It concerns " + UnitFolderText() + ".");
    }
    if (!S_ISDIR(info.st_mode)) {
        return ScmResult::OsError(ENOTDIR, UnitFolderText(true) + " is not a folder.");
    }
    // access checks with the real user ID, so it judges the user who ran the program.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        const int code = errno;
        if (code == EACCES || code == EPERM) {
            return ScmResult::OsError(code, "This user may not write " + UnitFolderText() +
                                                ": run the program as root (sudo).");
        }
        return ScmResult::OsError(code, PathAdvice(code, folder));
    }
    return ScmResult::Success();
}

// Order: build the text (nothing touched on failure), make folders, create and write the unit,
// daemon-reload, enable; any failure after the unit is created removes it again, while folders
// made stay.
ScmResult CreateService(const ServiceConfig& config) {
    std::string text;
    if (ScmResult built = BuildUnitFileText(config, text); !built.ok) {
        return built;
    }
    for (const std::string& folder : config.createFolders) {
        // An existing folder is accepted; only the last part of the path is made, so a missing
        // parent fails with ENOENT.
        if (mkdir(folder.c_str(), CREATED_FOLDER_MODE) != 0 && errno != EEXIST) {
            const int code = errno;
            return ScmResult::OsError(code, "The folder " + Quoted(folder) + " could not be made. " +
                                                PathAdvice(code, folder));
        }
    }
    const std::string path = UnitFilePath(config.name);
    // O_EXCL: an existing unit means the service exists; O_NOFOLLOW: a link
    // planted in the folder is never written through.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, UNIT_FILE_MODE);
    if (fd < 0) {
        const int code = errno;
        if (code == EEXIST) {
            return ScmResult::OsError(code, Quoted(path) + " is there already: the service is installed. To " +
                                                "install it anew (an update, another program folder), stop it " +
                                                "and run -UNINSTALL first.");
        }
        return ScmResult::OsError(code, PathAdvice(code, path));
    }
    // The mode must not depend on the caller's umask: systemd reads the file.
    (void)fchmod(fd, UNIT_FILE_MODE);
    ScmResult written = WriteWholeFile(fd, text);
    close(fd);
    if (!written.ok) {
        // Removed after close so no half-written unit is left for systemd.
        unlink(path.c_str());
        written.advice = Quoted(path) + " could not be written and was removed again; nothing is installed.";
        return written;
    }
    // systemd must reread its units before enable can find the new one.
    ScmResult reloaded = RunSystemctl({"daemon-reload"});
    if (!reloaded.ok) {
        unlink(path.c_str());
        return SystemctlFailed(std::move(reloaded), "The unit file " + Quoted(path) +
                                                        " was removed again; nothing is installed.");
    }
    if (StartsAutomatically(config.startType)) {
        ScmResult enabled = RunSystemctl({"--quiet", "enable", UnitName(config.name)});
        if (!enabled.ok) {
            unlink(path.c_str());
            // systemd has loaded the unit already; let it forget it again.
            if (ScmResult again = RunSystemctl({"daemon-reload"}); !again.ok) {
                LogWarning(again.message);
            }
            return SystemctlFailed(std::move(enabled), "The unit file " + Quoted(path) +
                                                           " was removed again; nothing is installed.");
        }
    }
    return ScmResult::Success();
}

ScmResult OpenService(const std::wstring& serviceName) {
    // The name is checked before any path is built, so a name holding '/' never reaches the file
    // system.
    if (!IsUnitName(WideToUtf8(serviceName))) {
        return ScmResult::OsError(EINVAL);
    }
    const std::string path = UnitFilePath(serviceName);
    struct stat info {};
    // lstat: a link at the unit's path counts as installed without being followed.
    if (lstat(path.c_str(), &info) != 0) {
        const int code = errno;
        if (code == ENOENT) {
            // The ENOENT code and this advice let a caller tell a service that is not installed
            // from a failure.
            return ScmResult::Failure(code, "not installed",
                                      "There is no " + Quoted(path) + ": nothing to remove.");
        }
        return ScmResult::OsError(code, PathAdvice(code, path));
    }
    return ScmResult::Success();
}

ScmResult DeleteService(const std::wstring& serviceName) {
    const std::string path = UnitFilePath(serviceName);
    // Disabled first, so a refusal by systemd leaves everything in place; the unit file goes only
    // afterwards.
    if (ScmResult disabled = RunSystemctl({"--quiet", "disable", UnitName(serviceName)}); !disabled.ok) {
        return SystemctlFailed(std::move(disabled), "Nothing was removed: " + Quoted(path) + " is still there.");
    }
    if (unlink(path.c_str()) != 0) {
        const int code = errno;
        return ScmResult::OsError(code, "The service was disabled, but " + Quoted(path) +
                                            " could not be removed. " + PathAdvice(code, path));
    }
    // Reloaded last, so systemd forgets the removed unit.
    if (ScmResult reloaded = RunSystemctl({"daemon-reload"}); !reloaded.ok) {
        return SystemctlFailed(std::move(reloaded),
                               "The service was disabled and " + Quoted(path) +
                                   " removed, but systemd was not told: run \"systemctl daemon-reload\" as root.");
    }
    return ScmResult::Success();
}

}  // namespace svc
