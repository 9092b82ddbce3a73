// Who owns a record in the folder of kept results: each running program
// holds a lock file of its own (flock, for its lifetime) and names its
// records after it. OwnLock is this program's; OtherPrograms looks at the
// others' and says whose records may be taken over (those of a program that
// has ended, never those of one that runs). Only the spool's thread uses them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace kept {

// This program's name in the folder, "<pid>-<start>-<boot>-<random>": the
// process id, its start time and the boot it runs in say whether the
// program still runs (ProgramRuns); the random part keeps two spools of one
// process apart.
std::string MakeOwnerName();
// Whether the program that a name made by MakeOwnerName stands for still
// runs: the same process (id, start time and boot), and in this process a
// spool not ended yet. False for a name of another form (its lock alone
// says then).
bool ProgramRuns(const std::string& owner);

class OwnLock {
public:
    // The name stands for a running program from now until Release.
    explicit OwnLock(std::string owner);
    ~OwnLock();
    OwnLock(const OwnLock&) = delete;
    OwnLock& operator=(const OwnLock&) = delete;

    const std::string& Owner() const { return owner_; }

    // Made under a hidden name, locked, then renamed into place, so that no
    // other program finds it unlocked. `again` is set when a lock held
    // before is replaced (whoever removed its file may have removed the
    // records too).
    bool Take(int folderFd, const std::filesystem::path& folder, bool& again, std::string& why);
    // The lock file is still the one held (same file), or is taken again.
    bool Check(int folderFd, const std::filesystem::path& folder, bool& again, std::string& why);
    // The lock's file was in a folder no longer in use.
    void Forget();
    // Lets the lock go (its records are free to be taken over from now,
    // also while the process runs on); its file is removed when
    // `removeFile` and it is still this program's (records left behind
    // keep the free lock beside them, saying so: kLockReleased).
    void Release(int folderFd, bool removeFile);

private:
    const std::string owner_;
    int fd_ = -1;
};

// What a lock file left beside records holds once its program let it go.
inline constexpr const char* kLockReleased = "released\n";
// The free lock file open at `fd` says so.
bool LockSaysReleased(int fd);

class OtherPrograms {
public:
    using Clock = std::chrono::steady_clock;

    // `grace`: how long a program seen running whose lock file went keeps
    // its records, so that it can take its lock again.
    OtherPrograms(std::string self, Clock::duration grace) : self_(std::move(self)), grace_(grace) {}
    ~OtherPrograms() { ReleaseEnded(-1); }
    OtherPrograms(const OtherPrograms&) = delete;
    OtherPrograms& operator=(const OtherPrograms&) = delete;

    // The lock of each program listed: held (it runs), free (it has ended:
    // held by this program now), or no lock at all: a link, a folder, a fifo
    // (with a line, once).
    void LookAtLocks(int folderFd, const std::set<std::string>& owners);
    // Whether the records of `owner` may be taken over now: never while the
    // program runs, whatever its lock file, unless it let its lock go
    // (OwnLock::Release) and runs on without the folder.
    bool MayTake(int folderFd, const std::string& owner, Clock::time_point now);
    // The ended programs' records are this program's now: their locks go.
    void ReleaseEnded(int folderFd);
    // At the last look, another program held its lock (it runs and has not
    // let the folder go), or a lock could not be looked at.
    bool AnyRunning() const { return !running_.empty(); }

private:
    void LookAtLock(int folderFd, const std::string& owner);

    const std::string self_;
    const Clock::duration grace_;
    std::map<std::string, int> ended_;  // owner, its lock held by this program now
    std::set<std::string> running_;     // at the last look
    std::map<std::string, bool> runs_;  // ProgramRuns at the last look
    std::set<std::string> seenRunning_;
    std::map<std::string, Clock::time_point> locklessSince_;
    std::set<std::string> badLocks_;  // logged once
};

}  // namespace kept
