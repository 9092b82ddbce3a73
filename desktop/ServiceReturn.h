// What brings the service back however the window ends. A crash, SIGKILL,
// the display server's end or a logout runs no code of the window, and a
// logout may end every process of the user's session: so before the window
// stops the service it asks systemd for a transient service of its own
// (outside the session, as root) that runs this program in its waiting
// mode. That waits until the window's process has ended (its descriptors,
// ports included, closed), then until no window holds the window's lock
// (taking it shared meanwhile, so no window starts while it asks), and asks
// the manager to start the service: once, a start of a service that runs
// already being no start at all. A power cut needs nothing: the service is
// enabled for boot, and a transient unit does not survive a reboot.
//
// The transient service runs as root: its command is this program's own
// file, used only when it and every folder above it belong to root (or to
// the window's own user, who then runs it) and no one else may write them;
// its arguments are two numbers, and it reads no path, file or variable the
// window's user could set beyond what the service itself reads.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/bus/ServiceControl.h"

// The switch of the waiting mode: "<program> --start-service-after-window PID START".
inline constexpr const char* kBringBackSwitch = "--start-service-after-window";

// The transient service for this window; none (with a log line) when this
// program's file could be changed by a user other than root or the window's own.
std::optional<TransientService> BringBackAfterThisWindow();

// Why `file` could be changed by someone other than root or `user` (it or a
// folder above it belongs to another user, or group or others may write
// it); none when it cannot.
std::optional<std::string> UntrustedFileReason(const std::string& file, uid_t user);

// The process's start time in clock ticks since boot (/proc/PID/stat); none
// when it has gone. With the id it names one process, never a later one
// given the same id.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

// For a window that ends without its loop (a display that stopped
// answering): starts this program's waiting mode as a child, for this
// process, and returns; the caller then ends the process. Its engine's
// threads still hold the machines' ports, so the start is asked for only
// once this process has ended, as the transient service would. False when
// no child could be started.
bool StartTheServiceOnceThisProcessHasEnded();

// The waiting mode (argv after the switch: the window's process id and
// start time). Exit code 0 when the manager took the start.
int RunBringBack(int argc, char** argv);
