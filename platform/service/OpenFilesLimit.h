// The number of descriptors the program may hold open. Each server link holds
// a connection and a thread, and a port may hold 256 links (one per machine
// address) besides those kept past their port's close: the default soft limit
// of 1024 (systemd's, and most desktops') is far below that, while the hard
// limit (systemd's default 524288) is not. Both programs raise their soft
// limit to the hard one at start.
#pragma once

namespace svc {

// Raises the soft limit of open descriptors to the hard limit; a failure is
// logged and the program goes on with the limit it has. Returns the soft
// limit in force afterwards (0 when it cannot be read).
unsigned long RaiseOpenFilesLimit();

}  // namespace svc
