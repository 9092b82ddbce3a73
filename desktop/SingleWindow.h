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
//
// A lock file can lose its name while the window runs (removed as "stale",
// replaced by a restore's rename, its folder moved, the settings folder a
// link to a stick pulled out): a second window would then lock a new file.
// So the window also holds the program folder's lock (WindowLocks), which a
// window that finds no settings folder falls back to, and looks every
// second whether each file still stands at its name, taking it there again
// when not.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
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

    // Takes the lock in `folder` (not waiting for another window). Where
    // something else stands at its name, a window starting waits a moment
    // for another that is setting it aside; a running window's look
    // (`mayWait` false) never waits.
    explicit SingleWindowLock(const std::filesystem::path& folder, bool mayWait = true);
    ~SingleWindowLock();
    SingleWindowLock(const SingleWindowLock&) = delete;
    SingleWindowLock& operator=(const SingleWindowLock&) = delete;

    // Whether the file held is still the one at the lock's name (false when
    // not held).
    bool StillAtItsName() const;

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
    bool mayWait_ = true;
    int fd_ = -1;
    State state_ = State::Unavailable;
    pid_t other_ = 0;
    std::string problem_;
    std::filesystem::path setAside_;
};

// The window's locks for its life: the one in WindowLockFolder() and, where
// that is not the program's folder, the program folder's too. A window that
// starts while the settings folder is gone (moved, a link leading nowhere)
// falls back to the program folder's lock and meets this window's there.
// Where the program folder's lock cannot be had (a folder this user may not
// write, with no lock file in it), the settings folder's alone is held, with
// a log line.
class WindowLocks {
public:
    WindowLocks();
    WindowLocks(const WindowLocks&) = delete;
    WindowLocks& operator=(const WindowLocks&) = delete;

    SingleWindowLock::State Outcome() const { return state_; }
    // The lock that refused this window; while held, the settings
    // folder's (else the program folder's).
    const SingleWindowLock& Deciding() const { return refused_ ? *refused_ : settings_ ? *settings_ : *program_; }
    pid_t OtherProcess() const { return Deciding().OtherProcess(); }
    const std::string& Problem() const { return Deciding().Problem(); }
    const std::filesystem::path& File() const { return Deciding().File(); }

    // A running window's look (cheap, never waits): each lock whose file no
    // longer stands at its name is taken there again, the settings folder
    // made again where it went, with a log line; what keeps it from that is
    // logged once. Only while the outcome is Held.
    void Keep();

    // Whether each lock held is still at its name (for the tests' eyes).
    bool HeldInSettingsFolder() const { return settings_ && settings_->StillAtItsName(); }
    bool HeldInProgramFolder() const { return program_ && program_->StillAtItsName(); }

private:
    void KeepSettingsFolders();
    void KeepProgramFolders();
    // Takes the lock in `folder` into `held` when it can, with a log line
    // (`whenNew` where none was held).
    static void TakeAgain(std::unique_ptr<SingleWindowLock>& held, const std::filesystem::path& folder,
                          std::string& lastLine, const char* whenNew);
    // Logs `line` unless it was the last one logged for that lock.
    static void LogOnce(std::string& last, const std::string& line);

    // In the settings folder (kept, though stale, while it cannot be had);
    // none when this window started without one.
    std::unique_ptr<SingleWindowLock> settings_;
    std::unique_ptr<SingleWindowLock> program_;   // in the program's folder; none where it cannot be had
    std::unique_ptr<SingleWindowLock> refused_;   // the one that refused this window, if any
    SingleWindowLock::State state_ = SingleWindowLock::State::Unavailable;
    std::string lastSettingsLine_;
    std::string lastProgramLine_;
};

// How often a running window looks at its locks.
inline constexpr int kWindowLockLookMs = 1000;

// The folder the window's lock lives in, one per install: the settings folder
// (made when missing), whether or not the settings file stands there or is a
// link (its target's folder is never used); the program's folder only where
// the settings folder cannot be had at all.
std::filesystem::path WindowLockFolder();

// What the window says when it cannot take its lock (Unavailable).
std::wstring NoWindowLockMessage(const SingleWindowLock& lock);

// What a window refused because another holds the lock says: that window's
// process id and user, when known.
std::wstring OtherWindowMessage(const SingleWindowLock& lock);

// The name of the user a process runs as (its real user); its number when
// it has no name, "unknown" when the process has gone.
std::string ProcessUserName(pid_t pid);

// For a window that does not start (its reason already on standard error,
// before the display was opened): shows `text` in a box until it is closed
// or a stop signal comes (read by `stopSignals`, handed to the box's loop).
// Needs the application object.
void ShowRefusal(const std::wstring& text, svc::StopSignalThread& stopSignals);
