// Raising the open descriptors' soft limit (see the header).
#include "platform/service/OpenFilesLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/Log.h"

namespace svc {

unsigned long RaiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LogWarning(std::string("Open files limit not read: ") + std::strerror(errno));
        return 0;
    }
    // When the soft limit already equals the hard one, nothing is set.
    if (limit.rlim_cur == limit.rlim_max) {
        return static_cast<unsigned long>(limit.rlim_cur);
    }
    const rlim_t before = limit.rlim_cur;
    // A process may raise its soft limit up to its hard limit without privilege.
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LogWarning("Open files limit stays at " + std::to_string(before) + ": " + std::strerror(errno));
        // On failure the old soft limit stays in force and is the one returned.
        return static_cast<unsigned long>(before);
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace svc
