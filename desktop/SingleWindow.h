// One window at a time: two windows would both stop the service and both
// start it again at their close, the second while the first still holds the
// ports. The window holds an flock on a lock file beside the settings file
// (Kelvo_Quintar_Interface.lock, holding its process id) for its life; the
// lock dies with the process, however it ends. The file is never opened
// through a symbolic link, and only a plain file of its own is used.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

inline constexpr const char* kWindowLockFileName = "Kelvo_Quintar_Interface.lock";

class SingleWindowLock {
public:
    enum class State {
        Held,         // this process is the one window
        OtherWindow,  // another window holds the lock (OtherProcess() names it when known)
        Unavailable,  // no lock could be taken (Problem() says why); the window runs without one
    };

    // Takes the lock in `folder` (not waiting for it).
    explicit SingleWindowLock(const std::filesystem::path& folder);
    ~SingleWindowLock();
    SingleWindowLock(const SingleWindowLock&) = delete;
    SingleWindowLock& operator=(const SingleWindowLock&) = delete;

    State Outcome() const { return state_; }
    // The other window's process id; 0 when it could not be read.
    pid_t OtherProcess() const { return other_; }
    const std::string& Problem() const { return problem_; }
    const std::filesystem::path& File() const { return file_; }

private:
    std::filesystem::path file_;
    int fd_ = -1;
    State state_ = State::Unavailable;
    pid_t other_ = 0;
    std::string problem_;
};

// The folder the window's lock lives in: that of the settings file's target
// (the file a save writes), else that of the settings file itself.
std::filesystem::path WindowLockFolder();
