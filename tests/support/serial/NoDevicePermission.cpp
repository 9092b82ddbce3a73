// RunWithoutDevicePermission: the refusal is checked with a plain open before
// the code runs, so a set-up that cannot refuse skips instead of passing.
#include "tests/support/serial/NoDevicePermission.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

constexpr uid_t kNobody = 65534;

bool Refused(const std::string& devicePath) {
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

}  // namespace

bool RunWithoutDevicePermission(const std::string& devicePath, const std::function<void()>& code) {
    bool ran = false;
    std::thread worker([&] {
        if (::geteuid() == 0) {
            ::setfsgid(kNobody);
            ::setfsuid(kNobody);
            // setfsuid answers with the value before the call: a second call
            // shows whether the first took.
            const bool switched = ::setfsuid(kNobody) == static_cast<int>(kNobody);
            if (switched && Refused(devicePath)) {
                code();
                ran = true;
            }
            ::setfsuid(0);
            ::setfsgid(0);
            return;
        }
        struct stat before {};
        if (::stat(devicePath.c_str(), &before) != 0 || ::chmod(devicePath.c_str(), 0) != 0) {
            return;
        }
        if (Refused(devicePath)) {
            code();
            ran = true;
        }
        (void)::chmod(devicePath.c_str(), before.st_mode & 07777);
    });
    worker.join();
    return ran;
}
