// chattr +i for a test's life (see the header).
#include "tests/support/disk/Immutable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Read-only access is enough for the flag ioctls, so this opens folders as well as files; when
// open fails, fd_ is negative and set_ stays false.
Immutable::Immutable(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    int flags = 0;
    // Adds only the immutable bit to the flags read back, so the other attributes stay as they
    // were; set_ turns true only when the kernel accepts the change.
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
}

Immutable::~Immutable() {
    int flags = 0;
    // Clears only the immutable bit, and only when the constructor set it.
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
}
