// Installing and removing the service, on systemd: the unit file
// "<name>.service" in the unit folder ($KELVO_UNIT_FOLDER, default
// /etc/systemd/system), then "systemctl daemon-reload" and "systemctl enable"
// for a service that starts automatically. systemctl is found on PATH and run
// with its arguments as given, never through a shell. Nothing is started.
//
// The unit runs the program in systemd's sandbox: the file system read-only
// but for the folders the program writes (trace files, the settings folder),
// /home read-only, a private /tmp, no kernel tunables, modules, logs or
// control groups, only Unix, IP and netlink sockets (HTTPS, sd_notify, the
// udev monitor), the system-service system calls, and of root's capabilities
// only reading and writing files whatever their mode (a 0600 Settings.ini, the
// serial ports). The devices stay visible: the serial ports come and go.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace svc {

struct ServiceDependency {
    std::wstring name;
    bool isGroup = false;  // load-order groups have no systemd counterpart
};

// What CreateService is given. The password of an account is not part of it:
// systemd units carry none.
struct ServiceConfig {
    std::wstring name;
    std::wstring displayName;
    std::uint32_t serviceType = 0;   // no systemd counterpart
    std::uint32_t startType = 0;     // SERVICE_AUTO_START (and boot/system) enable the unit
    std::uint32_t errorControl = 0;  // no counterpart: Restart=on-failure always
    std::string binaryPath;          // the program, as /proc/self/exe names it
    std::wstring loadGroup;          // no counterpart
    std::vector<ServiceDependency> dependencies;
    std::wstring account;            // empty: the default account (root)
    // Folders the program writes, opened in the sandbox (each may be
    // missing).
    std::vector<std::string> writableFolders;
    // Folders made at installation when missing: the sandbox cannot make
    // them later.
    std::vector<std::string> createFolders;
    // Variables the program is to see as the installation saw them.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Outcome of an operation: on failure `message` is the text to show, and
// `advice` what it was about and what to do (the path concerned, what was
// done already), for the line after it.
struct ScmResult {
    bool ok = true;
    int code = 0;  // an errno value, or the exit status of a failed systemctl
    std::string message;
    std::string advice;

    static ScmResult Success() { return {}; }
    // "System Error.  Code: <code>.\n<system text>"
    static ScmResult OsError(int code, std::string advice = {});
    static ScmResult Failure(int code, std::string message, std::string advice = {});
};

// The unit folder in force: $KELVO_UNIT_FOLDER when set, else
// /etc/systemd/system. `systemctl enable` finds a unit only in a folder
// systemd reads units from, so the variable is for tests and for such a
// folder (/run/systemd/system for a unit that is gone at the next boot).
std::string UnitFolder();
// The unit systemd knows a service name by: "<name>.service".
std::string UnitName(const std::wstring& serviceName);
// The unit file of a service name: "<folder>/<name>.service".
std::string UnitFilePath(const std::wstring& serviceName);
// The program's own path (/proc/self/exe); empty when it cannot be read.
std::string ProgramPath();

// The stand-in for opening the service control manager: the unit folder must
// be a folder the program may write to (not so for any user but root).
ScmResult OpenSCManager();

// Writes the unit file (refused when one exists: the service exists), reloads
// systemd and enables the unit when it starts automatically. On a failure
// after the file was written, the file is removed again.
ScmResult CreateService(const ServiceConfig& config);

// The service exists: its unit file is there. When it is not, the message
// is "not installed".
ScmResult OpenService(const std::wstring& serviceName);

// Disables the unit, removes its file and reloads systemd. A running service
// keeps running until it is stopped. A failure's advice says what was done
// before it.
ScmResult DeleteService(const std::wstring& serviceName);

// The folders this program writes, as the installing process sees them: the
// trace folder, and the settings' company folder in the common documents
// folder (made at installation); a trace or documents folder named by its
// variable is handed on to the service through the unit.
void AddProgramFolders(ServiceConfig& config);

// The text of the unit file for a configuration; fails (EINVAL) on a name, a
// path or a value that systemd would not take as it stands (see IsUnitPath).
ScmResult BuildUnitFileText(const ServiceConfig& config, std::string& text);

// A path systemd takes as it stands in a unit: absolute, UTF-8, and without
// control characters, quotes or backslashes (systemd refuses those in a
// program's name, and would unescape them elsewhere).
bool IsUnitPath(const std::string& path);

// Quotes a path for a unit line: in double quotes, '%' doubled (specifiers).
// A '$' stays single: systemd expands no variables in a program's path.
// Only for paths that pass IsUnitPath.
std::string QuoteUnitPath(const std::string& path);

}  // namespace svc
