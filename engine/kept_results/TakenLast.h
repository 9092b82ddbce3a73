// "taken-last.json" beside the records: for a span (ResultSpoolLimits), the order of
// the newest result of each visit activity the server took, through any
// program, so that an older result taken over later is not sent over it.
// The file is the snapshot an older program reads too; new entries go to
// its journal first (JournaledMemory). Only the spool's thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/kept_results/JournaledMemory.h"
#include "engine/kept_results/KeptFolder.h"

namespace kept {

inline constexpr const char* kTakenFile = "taken-last.json";
// The records of the program folder's own "Kept results" taken over but not
// removed there (a read-only program folder), by name: each is taken over
// once, however often the program starts.
inline constexpr const char* kTakenBesideFile = "taken-beside.json";
// The identities of the results acknowledged to the machines
// (AcknowledgedFile.h).
inline constexpr const char* kAcknowledgedFile = "acknowledged.json";

struct Taken {
    std::uint64_t Order = 0;
    std::int64_t AtMs = 0;  // wall clock: when it was taken
};
using TakenMap = std::map<std::string, Taken>;

std::string EncodeTaken(const TakenMap& taken);
// False when the text is no such file; entries of the wrong shape, or with a
// stamp no clock can have written, are left out.
bool DecodeTaken(std::string_view text, TakenMap& taken);
// Entries taken longer than `spanMs` ago go, then the oldest beyond the
// bound.
void AgeOut(TakenMap& taken, std::int64_t nowMs, std::int64_t spanMs, std::size_t maxRemembered);

// The visit activities whose result the server took, as the folder's
// taken-last memory names them when it is read (at the start, and when the
// window takes over from the service), for the main thread's eyes: an
// exercise taken before this start is done, whatever the server still
// shows. Those taken in this run the book of uploads remembers itself.
// Any thread.
class TakenActivities {
public:
    void Replace(const TakenMap& taken);
    bool Holds(const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

class TakenLast : public JournaledMemory {
public:
    TakenLast(std::size_t maxRemembered, std::chrono::milliseconds span, JournalBounds bounds = {});

    // The newest taken result of each visit activity, as the folder says
    // (and what waits for Flush). An entry taken "later than now" (the
    // clock stepped back since) counts its age from when this program first
    // read the memory.
    TakenMap Load(int folderFd);
    // Whether an entry says that a result of `order` is the one taken or an
    // older one: not when its order lies ahead of the clock.
    static bool Covers(const Taken& entry, std::uint64_t order, std::int64_t nowMs);
    // The server took a result: on disk at the next Flush, and remembered
    // unless a newer one of its visit activity was, by this program or
    // another.
    void Remember(const std::string& key, std::uint64_t order);
    // A temporary file of a memory a program killed while writing it left;
    // never the one a program is writing now.
    void RemoveLeftover(int folderFd) const;
    // The name of the temporary file of a memory's file.
    static std::string LeftoverName(const std::string& file = kTakenFile);
    // Whether a name is the temporary file of one of the folder's memories.
    static bool IsLeftover(const std::string& name);

private:
    void Clear() override;
    bool DecodeSnapshot(std::string_view text) override { return DecodeTaken(text, taken_); }
    bool ApplyLine(std::string_view line) override;
    std::string EncodeSnapshot(std::int64_t nowMs) override;
    // Entries stamped ahead of the clock count from the first read.
    void FromNow(std::int64_t nowMs);

    const std::size_t maxRemembered_;
    const std::chrono::milliseconds span_;
    std::int64_t readAtMs_ = 0;  // the clock when the files were read
    TakenMap taken_;             // while the files are read or written only
};

// The taken-beside memory: the records beside taken over (and left there),
// and those a program is taking over now, by that program's name, so that
// no other program takes them meanwhile, and a program killed meanwhile
// leaves them to be taken over again.
struct TakenBesideState {
    std::set<std::string> Taken;
    std::map<std::string, std::set<std::string>> Taking;  // by program

    std::size_t Size() const;
};
std::string EncodeTakenBeside(const TakenBesideState& state);
bool DecodeTakenBeside(std::string_view text, TakenBesideState& state);

// The taken-beside memory as the programs beside one folder share it. Each
// call holds the folder's turn for one read and one write of the file at
// most, never while records are copied, so that another program's
// TakenLast::Remember is not held off.
class TakenBeside {
public:
    TakenBeside(int folderFd, std::size_t maxRemembered, std::string self)
        : folderFd_(folderFd), maxRemembered_(maxRemembered), self_(std::move(self)) {}

    struct Claim {
        bool Had = false;                  // the turn was had (nothing claimed otherwise)
        std::vector<std::string> Names;    // this program's to take over now
        std::set<std::string> TakenBefore; // taken over already, by any program
        std::string Problem;               // the file could not be read or written
    };
    // Of `candidates` (records listed beside, oldest first), up to `room`
    // that no program took over, or takes over now while it runs, are
    // written as this program's under way. Names not `listed` are
    // forgotten. Claimed names are this program's even when the file cannot
    // be written (Problem says why); the caller remembers them for the run.
    Claim ClaimNames(const std::set<std::string>& listed, const std::vector<std::string>& candidates,
                     std::size_t room);
    // This program's claims settled: `taken` remembered as taken over, the
    // rest let go. False (with `why`) when that cannot be written.
    bool Settle(const std::set<std::string>& taken, std::string& why);

private:
    // The file as it is; false (with `why`) when it is unreadable (it is
    // then written anew).
    bool Load(TakenBesideState& state, std::string& why) const;
    bool Save(const TakenBesideState& state, std::string& why) const;

    const int folderFd_;
    const std::size_t maxRemembered_;
    const std::string self_;
};

}  // namespace kept
