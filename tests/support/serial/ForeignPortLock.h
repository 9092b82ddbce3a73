// Holds a serial port the way another program does (open, then an exclusive
// flock), so that tests can see the port refused as in use.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

class ForeignPortLock {
public:
    explicit ForeignPortLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~ForeignPortLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ForeignPortLock(const ForeignPortLock&) = delete;
    ForeignPortLock& operator=(const ForeignPortLock&) = delete;

    // True when the port is open and locked by this object.
    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};
