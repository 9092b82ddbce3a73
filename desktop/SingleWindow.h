// One window at a time: two windows would both stop the service and both
// start it again at their close, the second while the first still holds the
// ports. The window holds an flock on a lock file in the settings folder
// (Kelvo_Quintar_Interface.lock, holding its process id) for its life; the
// lock dies with the process, however it ends. A plain file at its name that
// some process holds locked means a window runs, whatever else is true of it
// (a second name given to it). The file is never opened through a symbolic
// link, and only a plain file of its own is used: whatever else stands at its
// name and is not held (a link, a folder, a FIFO, a second name of another
// file) is renamed aside to a name not taken yet, never followed or written,
// and a lock file of its own made in its place. In a folder that cannot be
// written an existing lock file is still locked (read-only); where no lock can
// be taken at all the window does not run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace svc {
class StopSignalThread;
}

inline constexpr const char* kWindowLockFileName = "Kelvo_Quintar_Interface.lock";

class SingleWindowLock {
public:
    enum class State {
        Held,         // this process is the one window
        OtherWindow,  // another window holds the lock (OtherProcess() names it when known)
        Unavailable,  // no lock could be taken (Problem() says why); the window must not run
    };

    // Takes the lock in `folder` (not waiting for another window).
    explicit SingleWindowLock(const std::filesystem::path& folder);
    ~SingleWindowLock();
    SingleWindowLock(const SingleWindowLock&) = delete;
    SingleWindowLock& operator=(const SingleWindowLock&) = delete;

    // A window started while the settings folder could not be had (a link
    // to a stick not mounted yet) holds its lock in `folder`, the program's
    // folder: while some process holds that one, this is not the one window
    // either (OtherWindow, naming that file), and lets go of its own lock.
    void RefuseWhileHeldIn(const std::filesystem::path& folder);

    State Outcome() const { return state_; }
    // The process that holds the lock, as the system lists it; 0 when not
    // known (never the id written in the file, which a holder that could not
    // write leaves as it found it).
    pid_t OtherProcess() const { return other_; }
    // Why no lock could be taken; when held, what was not as it should be
    // (the process id not written), else empty.
    const std::string& Problem() const { return problem_; }
    const std::filesystem::path& File() const { return file_; }
    // Where what stood at the lock's name was renamed to; empty when nothing was.
    const std::filesystem::path& SetAside() const { return setAside_; }

private:
    enum class Step { Done, Again };
    Step TryTake();
    Step TakeOpened(int opened, bool writable);
    // `seen` is what stood at the name when it was looked at.
    Step SetAsideWhatStands(const char* kind, const struct stat& seen);

    std::filesystem::path file_;
    int fd_ = -1;
    State state_ = State::Unavailable;
    pid_t other_ = 0;
    std::string problem_;
    std::filesystem::path setAside_;
};

// The folder the window's lock lives in, one per install: the settings folder
// (made when missing), whether or not the settings file stands there or is a
// link (its target's folder is never used); the program's folder only where
// the settings folder cannot be had at all.
std::filesystem::path WindowLockFolder();

// What the window says when it cannot take its lock (Unavailable).
std::wstring NoWindowLockMessage(const SingleWindowLock& lock);

// For a lock that could not be taken (its message already logged, before
// the display was opened): shows the message in a box until it is closed or
// a stop signal comes (read by `stopSignals`, handed to the box's loop).
// Needs the application object.
void RefuseWithoutWindowLock(const SingleWindowLock& lock, svc::StopSignalThread& stopSignals);
